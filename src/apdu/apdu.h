// Card APDU exchange: RW_Transmit (declared in rwdriver.h), routing by the
// card's protocol, and the T=0 exchange completed on the host.
#pragma once

#include <cstdint>
#include <span>

#include "reader/reader.h"
