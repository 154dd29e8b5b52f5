// Driver interface: the exports other than RW_Transmit, result-code mapping
// and the library's entry point.
#pragma once

#include <cstdint>

#include "rwdriver.h"
