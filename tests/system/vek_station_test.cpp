// The factory-station client against a running agent.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/devroot.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/vek_agent.h"

namespace {

using run_result = testsupport::command_result;

// Runs the station with `args` (a shell word list), standard error folded into the output.
run_result station(const std::string &args)
{
    std::string command = std::string(TEST_EXEC_PREFIX) + " " BUILD_DIR "/tools/station " + args + " 2>&1";
    return testsupport::run_command(command);
}

using VekStation = vek_test::agent_test;

TEST_F(VekStation, OneCommandExitsZeroOnlyForSuccess)
{
    run_result ok = station(agent_.address() + " Vorla_mfg htmlVersionInfo");
    EXPECT_EQ(0, ok.status) << ok.out;
    EXPECT_EQ(0u, ok.out.find("success:HV=V1.0;")) << ok.out;

    run_result bad = station(agent_.address() + " test");
    EXPECT_EQ(1, bad.status) << bad.out;
    EXPECT_EQ("error:\n", bad.out);
}

TEST_F(VekStation, CommandFileRunsEveryLine)
{
    std::string file = dev_path("/var/station-commands.txt");
    std::ofstream(file) << "Vorla_mfg default\r\n\nVorla_mfg htmlVersionInfo\n";
    run_result all = station(agent_.address() + " -f " + file);
    EXPECT_EQ(0, all.status) << all.out;
    EXPECT_EQ(0u, all.out.find("success\nsuccess:HV=V1.0;")) << all.out;

    std::ofstream(file, std::ios::app) << "Vorla_mfg nosuch\nVorla_mfg default\n";
    run_result one_bad = station(agent_.address() + " -f " + file);
    EXPECT_EQ(1, one_bad.status) << one_bad.out;
    EXPECT_NE(std::string::npos, one_bad.out.find("\nerror:\nsuccess\n")) << "later lines still run: " << one_bad.out;
}

TEST_F(VekStation, NoAnswerAfterBoundedRetries)
{
    agent_.stop();
    run_result r = station("-t 0.2 -r 1 " + agent_.address() + " Vorla_mfg default");
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("no answer to: Vorla_mfg default")) << r.out;
}

TEST_F(VekStation, UsesTheKeyFileAndRefusesBadOnes)
{
    std::string key = dev_path("/var/station.key");
    std::ofstream(key) << "WrongKey12345678";
    ASSERT_EQ(0, chmod(key.c_str(), 0600));
    run_result wrong = station("-t 1 -r 0 -k " + key + " " + agent_.address() + " Vorla_mfg default");
    EXPECT_NE(0, wrong.status) << wrong.out;

    ASSERT_EQ(0, chmod(key.c_str(), 0644));
    run_result open_key = station("-k " + key + " " + agent_.address() + " test");
    EXPECT_EQ(2, open_key.status) << open_key.out;
    EXPECT_EQ(std::string::npos, open_key.out.find("WrongKey")) << "the key is never printed";

    run_result missing = station("-k " + key + ".none " + agent_.address() + " test");
    EXPECT_EQ(2, missing.status) << missing.out;
    EXPECT_EQ(2, station(agent_.address()).status) << "no command";
}

} // namespace
