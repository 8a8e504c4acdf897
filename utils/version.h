// The shared library's version text, fixed when the library is built.
#pragma once

#define VELMORA_LIBRARY_VERSION "1.0.0"
