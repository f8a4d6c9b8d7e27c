#include "compat/win32/devices.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "tests/win32/temp_root.h"

namespace {

using zx::platform::DeviceBackend;
using zx::platform::RegisterDeviceBackend;

// Answers with the input reversed, or as the test says.
class TestDevice final : public DeviceBackend {
 public:
  DWORD extra = 0;  // bytes claimed beyond what was written
  DWORD status = ERROR_SUCCESS;
  bool fail_by_throwing = false;
  DWORD last_code = 0;

  DWORD Control(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                DWORD& returned) override {
    last_code = code;
    if (fail_by_throwing) throw std::runtime_error("device fault");
    const std::size_t n = std::min(in.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = in[in.size() - 1 - i];
    returned = static_cast<DWORD>(n) + extra;
    return status;
  }
};

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<TestDevice>();
    RegisterDeviceBackend(L"TestDev", [this](DWORD) { return device_; });
  }
  void TearDown() override { RegisterDeviceBackend(L"TestDev", nullptr); }

  HANDLE Open(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  }

  zx::test::TempRoot root_;
  std::shared_ptr<TestDevice> device_;
};

TEST_F(DevicesTest, RequestsReachTheBackend) {
  HANDLE device = Open(L"\\\\.\\testdev");  // names ignore case
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  const std::array<BYTE, 4> in = {1, 2, 3, 4};
  std::array<BYTE, 8> out{};
  out.fill(0xEE);
  DWORD returned = 99;
  const DWORD code = CTL_CODE(7, 0x883, METHOD_BUFFERED, FILE_ANY_ACCESS);
  ASSERT_TRUE(DeviceIoControl(device, code, const_cast<BYTE*>(in.data()), 4, out.data(), 8,
                              &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(device_->last_code, code);
  EXPECT_EQ((std::array<BYTE, 8>{4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE}), out)
      << "only the bytes returned are copied back";
  EXPECT_TRUE(CloseHandle(device));
}

TEST_F(DevicesTest, ABackendCannotOverrunTheCallersBuffer) {
  HANDLE device = Open(L"\\\\.\\TestDev");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  device_->extra = 1000;
  std::array<BYTE, 4> in = {1, 2, 3, 4};
  std::array<BYTE, 16> out{};
  out.fill(0xEE);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(device, 1, in.data(), 4, out.data(), 2, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 3);
  for (std::size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  CloseHandle(device);
}

TEST_F(DevicesTest, Failures) {
  HANDLE device = Open(L"\\\\.\\TestDev");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  BYTE in[4] = {};
  BYTE out[4] = {};
  DWORD returned = 0;
  OVERLAPPED overlapped{};
  device_->status = ERROR_GEN_FAILURE;
  EXPECT_FALSE(DeviceIoControl(device, 1, in, 4, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << "the backend's error is the call's";
  device_->status = ERROR_SUCCESS;
  device_->fail_by_throwing = true;
  EXPECT_FALSE(DeviceIoControl(device, 1, in, 4, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  device_->fail_by_throwing = false;

  struct Case {
    LPVOID in;
    DWORD in_size;
    LPVOID out;
    DWORD out_size;
    LPDWORD returned;
    LPOVERLAPPED overlapped;
    DWORD error;
  };
  const Case cases[] = {
      {nullptr, 4, out, 4, &returned, nullptr, ERROR_INVALID_PARAMETER},
      {in, 4, nullptr, 4, &returned, nullptr, ERROR_INVALID_PARAMETER},
      {in, 4, out, 4, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {in, 4, out, 4, &returned, &overlapped, ERROR_NOT_SUPPORTED},
      {nullptr, 0, nullptr, 0, &returned, nullptr, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SetLastError(0xDEAD);
    const BOOL ok =
        DeviceIoControl(device, 1, c.in, c.in_size, c.out, c.out_size, c.returned, c.overlapped);
    EXPECT_EQ(ok, c.error == ERROR_SUCCESS ? TRUE : FALSE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(device);
  EXPECT_FALSE(DeviceIoControl(device, 1, in, 4, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A file is not a device.
  HANDLE file = CreateFileW(L"C:\\plain.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(file, 1, in, 4, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(file);
}

TEST_F(DevicesTest, AbsentDevices) {
  EXPECT_EQ(Open(L"\\\\.\\VrqHlth"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  RegisterDeviceBackend(L"Refusing", [](DWORD) { return nullptr; });
  EXPECT_EQ(Open(L"\\\\.\\Refusing"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  RegisterDeviceBackend(L"Refusing", nullptr);

  // A handle opened before the backend goes keeps working.
  HANDLE device = Open(L"\\\\.\\TestDev");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  RegisterDeviceBackend(L"TestDev", nullptr);
  EXPECT_EQ(Open(L"\\\\.\\TestDev"), INVALID_HANDLE_VALUE);
  BYTE in[1] = {9};
  BYTE out[1] = {};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, 1, in, 1, out, 1, &returned, nullptr));
  EXPECT_EQ(out[0], 9);
  CloseHandle(device);
}

TEST(ControlCodes, Layout) {
  struct Case {
    DWORD function;
    DWORD code;
  };
  // Device type 7, METHOD_BUFFERED, FILE_ANY_ACCESS.
  const Case cases[] = {{0x883, 0x0007220C},
                        {0x878, 0x000721E0},
                        {0x884, 0x00072210},
                        {0x885, 0x00072214},
                        {0x855, 0x00072154}};
  for (const Case& c : cases) {
    EXPECT_EQ(CTL_CODE(7, c.function, METHOD_BUFFERED, FILE_ANY_ACCESS), c.code);
  }
  EXPECT_EQ(
      CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_READ_ACCESS | FILE_WRITE_ACCESS),
      0x0022E003u);
}

}  // namespace
