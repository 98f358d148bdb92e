/*
 * Checks how the program finds its own IPv4 address and the folder it was started from. Address
 * choice and path cleaning are tested from tables. What depends on the process itself runs in a
 * child: one child looks at the interfaces of a fresh network namespace and reports by exit code,
 * the other is this same binary, started again through bash, which prints its answer during static
 * initialisation.
 */
#include "tovra/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "support/temp_dir.hpp"
#include "tovra/exec.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrintExeDir = "TOVRA_NET_TEST_PRINT_EXE_DIR";

// Started again by GetExeDir's test under another first argument, this program prints what it
// finds and ends before any test runs.
const bool kPrinted = [] {
  if (std::getenv(kPrintExeDir) == nullptr) return false;
  std::cout << tovra::GetExeDir() << std::flush;
  // _Exit runs no destructors or exit handlers and need not flush any stream, so the output has to
  // be flushed by hand before it.
  std::_Exit(0);
}();

std::vector<std::uint8_t> V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }
// Pads on the left with zeros to 16 bytes: V6({1}) is ::1, and V6({0xff, 0xff, 10, 1, 2, 3}) is
// ten zeros and those six bytes, ::ffff:10.1.2.3. The tail may hold at most 16 bytes, as the
// subtraction is unsigned.
std::vector<std::uint8_t> V6(std::initializer_list<std::uint8_t> tail) {
  std::vector<std::uint8_t> v(16 - tail.size(), 0);
  v.insert(v.end(), tail);
  return v;
}

TEST(FirstInternalIp, TakesTheFirstUsableIPv4Address) {
  const auto link_local6 = std::vector<std::uint8_t>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    std::string name;
    std::vector<tovra::NetInterface> interfaces;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"only_loopback_up", {{.Up = true, .Loopback = true, .Addrs = {V4(127, 0, 0, 1), V6({1})}}}, ""},
      {"down_interface_skipped",
       {{.Up = false, .Addrs = {V4(10, 0, 0, 5)}}, {.Up = true, .Addrs = {V4(192, 168, 1, 7)}}},
       "192.168.1.7"},
      {"ipv6_only_interface_skipped",
       {{.Up = true, .Addrs = {link_local6}}, {.Up = true, .Addrs = {V4(172, 16, 0, 2)}}},
       "172.16.0.2"},
      {"ipv4_mapped_address", {{.Up = true, .Addrs = {V6({0xff, 0xff, 10, 1, 2, 3})}}}, "10.1.2.3"},
      {"loopback_address_on_plain_interface_skipped",
       {{.Up = true, .Addrs = {V4(127, 0, 0, 9), V4(10, 9, 8, 7)}}},
       "10.9.8.7"},
      {"first_interface_and_address_win",
       {{.Up = true, .Addrs = {V4(10, 0, 0, 1), V4(10, 0, 0, 2)}}, {.Up = true, .Addrs = {V4(10, 0, 0, 3)}}},
       "10.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(tovra::FirstInternalIp(c.interfaces), c.want) << c.name;
}

TEST(InternalIp, IsEmptyWhereOnlyLoopbackIsUp) {
  // A network namespace of its own holds just "lo"; the child brings it up and looks.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new network namespace needs privilege, which a user namespace made along with it can
    // supply. Exit code 77 tells the parent to skip. The child leaves by _exit, so it never goes
    // on into the parent's remaining tests.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(77);
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(77);
    auto list = tovra::ListInterfaces();
    // Without this check an empty answer could just mean that no interface was listed.
    bool lo_up = list.size() == 1 && list[0].Up && list[0].Loopback && !list[0].Addrs.empty();
    ::_exit(lo_up && tovra::InternalIp().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InternalIp, GivesANonLoopbackIPv4AddressOrNothing) {
  std::string ip = tovra::GetLocalIp();
  if (ip.empty()) return;
  in_addr a{};
  ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

TEST(ProgramDir, IsTheAbsoluteCleanFolderOfTheStartPath) {
  support::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  // Read back after the change, since the system reports the folder with symbolic links resolved,
  // which the temporary path may contain.
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string argv0, want;
  } cases[] = {
      {"./bin/prog", cwd + "/bin"},
      {"prog", cwd},
      {"", cwd},
      {"/usr/local/bin/prog", "/usr/local/bin"},
      {"/prog", "/"},
      {"bin/../lib/./prog", cwd + "/lib"},
      {"//opt//bin/prog", "/opt/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(tovra::ProgramDir(c.argv0), c.want) << c.argv0;
  fs::current_path(before);
}

TEST(GetExeDir, UsesThePathTheProgramWasStartedBy) {
  support::TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string here = fs::canonical(dir.Path()).string();
  struct Case {
    std::string argv0, want;
  } cases[] = {{"./bin/prog", here + "/bin"}, {"prog", here}};
  for (const Case& c : cases) {
    // exec -a, a bash feature, gives the program a first argument that differs from its file. For
    // ./bin/prog the answer must be the bin folder under here, although the binary itself lies
    // elsewhere.
    std::string script = "cd '" + here + "' && " + kPrintExeDir + "=1 exec -a '" + c.argv0 + "' '" + self + "'";
    tovra::Result<std::string> out = tovra::ExecCmd(std::chrono::seconds(20), "bash", {"-c", script});
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.argv0;
  }
}

}  // namespace
