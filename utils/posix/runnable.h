// HighPriorityRunnable is declared with Runnable; this header is its POSIX unit's entry point.
#pragma once

#include "utils/runnable.h"
