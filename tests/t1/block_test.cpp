#include "t1_fixture.h"
