// The message box's choice of where its text goes: a box where the window
// station can be seen, standard error where it cannot. The station calls are
// answered by the test, since Wine's station is always visible.
#include "win32.h"  // before GoogleTest, which may bring <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// What the faked calls answer, and how often they were asked.
struct Answer {
  bool havestation;
  bool queryworks;
  DWORD flags;
};
Answer answer;
int stationasks, infoasks;
HANDLE const STATION = (HANDLE)(intptr_t)0x5a5a;

HWINSTA WINAPI fakestation() {
  stationasks++;
  return answer.havestation ? (HWINSTA)STATION : nullptr;
}

BOOL WINAPI fakeinfo(HANDLE obj, int index, PVOID info, DWORD len,
                     LPDWORD needed) {
  infoasks++;
  EXPECT_EQ(obj, STATION);
  EXPECT_EQ(index, UOI_FLAGS);
  if (!answer.queryworks) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (len < sizeof(USEROBJECTFLAGS)) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  USEROBJECTFLAGS f = {FALSE, FALSE, answer.flags};
  *(USEROBJECTFLAGS*)info = f;
  if (needed) *needed = sizeof f;
  return TRUE;
}

class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = plat::stationapi;
    plat::stationapi = {fakestation, fakeinfo};
    stationasks = infoasks = 0;
  }
  void TearDown() override { plat::stationapi = saved_; }
  plat::stationcalls saved_;
};

TEST_F(Station, OnlyAVisibleStationGetsABox) {
  struct Case {
    const char* what;
    Answer a;
    bool visible;
  } cases[] = {
      {"interactive desktop", {true, true, WSF_VISIBLE}, true},
      {"visible among other flags", {true, true, WSF_VISIBLE | 0x100}, true},
      {"service or task without a user", {true, true, 0}, false},
      {"no station at all", {false, true, WSF_VISIBLE}, false},
      {"flags cannot be read", {true, false, WSF_VISIBLE}, false},
  };
  for (const Case& c : cases) {
    answer = c.a;
    EXPECT_EQ(plat::stationvisible(), c.visible) << c.what;
  }
}

// Where nobody could see a box, the text is written to standard error and
// the call returns at once, as if OK had been pressed.
TEST_F(Station, AnInvisibleStationSendsTheTextToStandardError) {
  answer = {true, true, 0};
  HANDLE rd, wr;
  ASSERT_TRUE(::CreatePipe(&rd, &wr, nullptr, 1 << 16));
  HANDLE olderr = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, wr);
  int r = plat::MessageBoxW(nullptr, L"brimlake.exe <src> <dst>", L"brimlake",
                            MB_OK);
  ::SetStdHandle(STD_ERROR_HANDLE, olderr);
  ::CloseHandle(wr);
  char buf[256];
  DWORD n = 0;
  std::string got;
  while (::ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0)
    got.append(buf, n);
  ::CloseHandle(rd);
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(got, "brimlake.exe <src> <dst>\r\n");
  EXPECT_EQ(stationasks, 1);
  EXPECT_EQ(infoasks, 1);
}

}  // namespace
