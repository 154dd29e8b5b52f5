// SPDX-License-Identifier: BSD-3-Clause
// The read plan lives beside the seam it implements: every non-Windows line
// reads through it, the simulated one of the tests too.
#pragma once

#include "platform/read_plan.h"
