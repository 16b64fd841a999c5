#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "installer/camera_commands.h"
#include "installer/services.h"

namespace {

// One shell command: the event daemon killed, then each service's init script run with stop, in the
// camera's order, every command's output and errors sent to /dev/null, each command ended by ';'.
TEST(Services, StopCommandKillsTheDaemonThenStopsEachServiceQuietly) {
  std::string command = service_stop_command();
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(command.back(), ';');
  std::vector<std::string> commands;
  const std::regex quiet(R"(^\s*(\S.*\S)\s*>\s*/dev/null\s+2>&1\s*$)");
  std::istringstream pieces(command);
  for (std::string piece; std::getline(pieces, piece, ';');) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(piece, match, quiet)) << "not sent to /dev/null: " << piece;
    commands.push_back(match[1]);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"killall -9 qvevtd", "/etc/init.d/qvstreamd stop",
                                                "/etc/init.d/qvrtspd stop", "/etc/init.d/qvrecorder stop",
                                                "/etc/init.d/qvptzd stop", "/etc/init.d/qvalarmd stop",
                                                "/etc/init.d/qvhttpd stop"}));
}

// A mistake on a workstation must stop nothing real: no camera name is a program or a service here.
TEST(Services, NoCameraNameIsAProgramOrServiceOfThisMachine) {
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::vector<std::string> names(std::begin(SERVICES), std::end(SERVICES));
  names.push_back(EVENT_DAEMON);
  for (const std::string& name : names) {
    EXPECT_NE(access(("/etc/init.d/" + name).c_str(), F_OK), 0) << name;
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      EXPECT_NE(access((folder + "/" + name).c_str(), F_OK), 0) << folder << "/" << name;
    }
  }
}

}  // namespace
