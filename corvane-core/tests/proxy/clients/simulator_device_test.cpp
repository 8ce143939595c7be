// The Simulator device of a client process: its environment from the process arguments, and the
// family, OS and name read from the device's files.
#include "proxy/clients/simulator_device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/process_facts.h"
#include "support/files.h"

namespace corvane::proxy::simulator_device {
namespace {

using models::SimulatorFamily;

// A KERN_PROCARGS2 area: argc in this machine's order, the executable path with NUL padding, the
// arguments, then the environment.
std::string procargs(int32_t argc, std::string_view rest) {
  std::string area(4, '\0');
  std::memcpy(area.data(), &argc, 4);
  return area + std::string(rest);
}

TEST(ProcessArgumentsTest, TheEnvironmentFollowsTheExecutableAndTheArguments) {
  using namespace std::string_literals;
  const std::string rest = "/x/Demo.app/Demo\0\0\0\0Demo\0A=argument\0K=V\0bad\0\xff=1\0E=\0K=second\0\0\0"s;
  EXPECT_EQ(split_procargs2(procargs(2, rest)), (Environment{{"K", "V"}, {"E", ""}, {"K", "second"}}));
  EXPECT_EQ(split_procargs2(procargs(0, "/x\0A=B=C\0"s)), (Environment{{"A", "B=C"}}));
  EXPECT_TRUE(split_procargs2(procargs(-1, "/x\0A=B\0"s)).empty());
  EXPECT_TRUE(split_procargs2(procargs(9, "/x\0A=B\0"s)).empty());  // every string is an argument
  EXPECT_TRUE(split_procargs2("\x01\0\0"s).empty());
  EXPECT_TRUE(split_procargs2("").empty());
  EXPECT_EQ(environment_entries("A=1\0B=2"s), (Environment{{"A", "1"}, {"B", "2"}}));
}

TEST(SimulatorDeviceTest, FamilyComesFromTheModelIdentifier) {
  const std::vector<std::pair<std::string, SimulatorFamily>> cases{
      {"iPhone15,2", SimulatorFamily::Phone},
      {"iPad13,18", SimulatorFamily::Tablet},
      {"Watch6,18", SimulatorFamily::Watch},
      {"AppleTV11,1", SimulatorFamily::Tv},
      {"RealityDevice14,1", SimulatorFamily::Vision},
      {"iPod9,1", SimulatorFamily::Phone},
      {"15,2", SimulatorFamily::Other},
      {"iphone15,2", SimulatorFamily::Other},
      {"", SimulatorFamily::Other},
  };
  for (const auto& [model, family] : cases) EXPECT_EQ(family_of_model(model), family) << model;
  EXPECT_EQ(device_from_environment({{"SIMULATOR_UDID", "U"}})->family, SimulatorFamily::Other);
}

TEST(SimulatorDeviceTest, OsComesFromTheRuntimeFolderAndTheVersion) {
  const std::string ios_root = "/Library/Runtimes/iOS 17.0.simruntime/Contents/Resources/RuntimeRoot";
  EXPECT_EQ(os_of(ios_root, "17.2"), "iOS 17.2");
  EXPECT_EQ(os_of(ios_root, std::nullopt), "iOS");
  EXPECT_EQ(os_of("/R/xrOS 1.0.simruntime/Contents/Resources/RuntimeRoot/", "1.1"), "visionOS 1.1");
  EXPECT_EQ(os_of("/R/ .simruntime/RuntimeRoot", "2.0"), "2.0");  // no word before the suffix
  EXPECT_EQ(os_of("/no/runtime/here", "17.0"), "17.0");
  EXPECT_EQ(os_of(std::nullopt, "17.0"), "17.0");
  EXPECT_EQ(os_of(std::nullopt, std::nullopt), std::nullopt);
}

TEST(SimulatorDeviceTest, TheNameComesFromTheDeviceRecordWhenItIsThisDevices) {
  corvane::testing::ScratchDir dir;
  const auto record = [&](std::string_view udid, std::string_view name) {
    corvane::testing::put_file(
        dir.path() / "device.plist",
        std::string(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)") +
            "<key>UDID</key><string>" + std::string(udid) + "</string><key>name</key><string>" +
            std::string(name) + "</string></dict></plist>");
  };
  const Environment environment{{"SIMULATOR_UDID", "U1"},
                                {"SIMULATOR_SHARED_RESOURCES_DIRECTORY", (dir.path() / "data").string()},
                                {"SIMULATOR_DEVICE_NAME", ""},
                                {"SIMULATOR_DEVICE_NAME", "From Env"},
                                {"SIMULATOR_DEVICE_NAME", "Later"},
                                {"SIMULATOR_MODEL_IDENTIFIER", "iPad13,18"}};
  record("U1", "  iPad Pro  ");
  EXPECT_EQ(device_from_environment(environment)->name, "iPad Pro");
  record("U1", "   ");
  EXPECT_EQ(device_from_environment(environment)->name, "From Env");
  record("OTHER", "iPad Pro");
  EXPECT_EQ(device_from_environment(environment)->name, "From Env");

  const auto device = device_from_environment({{"SIMULATOR_UDID", "U2"},
                                               {"SIMULATOR_DEVICE_NAME", ""},
                                               {"SIMULATOR_MODEL_IDENTIFIER", "iPhone15,2"},
                                               {"SIMULATOR_RUNTIME_VERSION", "17.0"}});
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (models::SimulatorDevice{"U2", "iPhone15,2", "17.0", SimulatorFamily::Phone}));
  EXPECT_EQ(device_from_environment({{"SIMULATOR_UDID", "U3"}})->name, "U3");
  EXPECT_EQ(device_from_environment({{"SIMULATOR_UDID", ""}, {"SIMULATOR_DEVICE_NAME", "x"}}), std::nullopt);
}

TEST(SimulatorDeviceTest, OnlyChildrenOfTheSimulatorLaunchdAreAsked) {
  using namespace std::string_literals;
  platform::RecordingProcessFacts facts;
  const std::string environment = "SIMULATOR_UDID=U1\0"s;
  facts.add_process(10, {"/x/Demo.app/Demo", "Demo", 9, environment});
  facts.add_process(9, {"/sbin/launchd", "launchd", 1, std::nullopt});
  EXPECT_EQ(simulator_device(10, 9, facts), std::nullopt);
  EXPECT_EQ(facts.calls(), (std::vector<std::string>{"name 9"}));  // the environment is not read

  facts.add_process(9, {"/sim/launchd_sim", "launchd_sim", 1, std::nullopt});
  const auto device = simulator_device(10, 9, facts);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "U1");
  EXPECT_EQ(simulator_device(10, 0, facts), std::nullopt);
}

}  // namespace
}  // namespace corvane::proxy::simulator_device
