//===- test/driver/core/GPUHealthTest.cpp - GPU health evaluation --------------===//
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUHealth.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include <gtest/gtest.h>

using namespace Q;
using namespace Q::Driver;

namespace {

// Checks evaluateGPUHealth against a table of hand-built status records, comparing whole messages.
// A row pairs a status with the text it must produce, or with null when the verdict must be
// success. Rows hold only the health wording; the test body appends DeviceSyncModeHint before it
// compares.
struct HealthCase {
  const char *label;
  GPUHealthStatus status;
  const char *message; // null: healthy
};

// Rows also fix precedence. With 0x100 set and 5 ECC errors, only [PROCHOT] is reported. 0xfff
// with its validity flag false counts as healthy, and so does an ECC count of 9 with its flag
// false.
const HealthCase Cases[] = {
    {"Healthy", {0, "A100", 0, true, 0, true}, nullptr},
    {"IgnoredBitsOnly", {1, "A100", 0x1 | 0x20 | 0x2 | 0x4 | 0x10 | 0x1000, true, 0, true}, nullptr},
    {"InvalidThrottleBits", {0, "A100", 0xfff, false, 0, true}, nullptr},
    {"InvalidEccCount", {0, "A100", 0, true, 9, false}, nullptr},
    {"TwoBitsInTableOrder",
     {0, "NVIDIA H100", 0x800 | 0x8, true, 0, true},
     "GPU 0 (NVIDIA H100) is hardware-throttled: [HW Slowdown] [HBM Thermal]. Set "
     "VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass."},
    {"EveryBit",
     {3, "MI300X", 0xffff, true, 0, false},
     "GPU 3 (MI300X) is hardware-throttled: [HW Slowdown] [HW Thermal Slowdown] [HW Power Brake] [PROCHOT] [Socket "
     "Thermal] [VR Thermal] [HBM Thermal]. Set VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass."},
    {"ThrottleWinsOverEcc",
     {2, "A10", 0x100, true, 5, true},
     "GPU 2 (A10) is hardware-throttled: [PROCHOT]. Set VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass."},
    {"EccErrors",
     {0, "A100", 0, false, 2, true},
     "GPU 0 (A100) has 2 uncorrectable ECC error(s). Set VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass."},
    {"NegativeIndexAndLargeCount",
     {-1, "", 0x1, true, 18446744073709551615ull, true},
     "GPU -1 () has 18446744073709551615 uncorrectable ECC error(s). Set "
     "VORLANT_DEVICE_CONTEXT_DISABLE_HEALTHCHECK=true to bypass."},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of the
// struct's raw bytes.
void PrintTo(const HealthCase &c, std::ostream *out) { *out << c.label; }

class GPUHealth : public testing::TestWithParam<HealthCase> {};

TEST_P(GPUHealth, VerdictAndWording) {
  const HealthCase &c = GetParam();
  Result<void> verdict = evaluateGPUHealth(c.status);
  // Healthy rows must return here, because building a std::string from a null message below is
  // undefined.
  if (!c.message) {
    EXPECT_TRUE(verdict.ok()) << verdict.errorText();
    return;
  }
  // A driver error: the message and, with sync mode off, the hint.
  EXPECT_EQ(std::string(verdict.errorText()), std::string(c.message) + DeviceSyncModeHint);
}

// Labels become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, GPUHealth, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<HealthCase> &info) { return std::string(info.param.label); });

} // namespace
