#include "synthetic_recording.h"
#include <gtest/gtest.h>
TEST(Analysis, Builds) {}
