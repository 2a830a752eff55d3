// The test binaries' shared headers: the libraries' set and GoogleTest.
#pragma once
#include "Precompiled.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
