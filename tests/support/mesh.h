// A mesh of simulated devices for system tests, made with the device runner
// (`tools/device up -d --mesh N <folder>`) in a folder of the test's own, and taken down
// with the test.  Node 1 is the router, the others satellites; every node is a device
// folder of its own with its broker, sentrad, the portal module stand-in and the mesh
// agent, in network namespaces the runner made.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"

namespace test_mesh {

class mesh {
public:
    mesh() = default;
    ~mesh() { down(); }
    mesh(const mesh &) = delete;
    mesh &operator=(const mesh &) = delete;

    // Brings up `nodes` nodes in a new folder; false with the runner's output in `why`.
    bool up(int nodes, std::string *why);
    // Runs `up` again: brings back the nodes that are down.
    bool up_again(std::string *why);
    void down();

    int nodes() const { return nodes_; }
    const std::string &folder() const { return folder_; }
    std::string node(int i) const { return folder_ + "/node" + std::to_string(i); }
    std::string bus_socket(int i) const { return node(i) + "/var/run/bus.sock"; }
    // The process holding the backhaul's network namespace.
    pid_t backhaul() const;

    // A command run from the top of the checkout with this build's programs (stderr too).
    testsupport::command_result run(const std::string &command) const;
    // A shell command run inside node i (its namespace, DEVICE_ROOT, tools on PATH).
    testsupport::command_result exec(int i, const std::string &command) const;

    // The rows of node i's "auth-online", every column but the row id and the node's own
    // "last check", joined by "|", sorted; the key "ip" first.
    std::vector<std::string> online(int i) const;
    // The addresses node i's portal module lets pass, sorted.
    std::vector<std::string> module_ips(int i) const;
    // Node i's "last check" of the user at `ip`, and its uptime now; -1 when missing.
    long long last_check(int i, const std::string &ip) const;
    long long uptime(int i) const;

    // True when every node's table and module hold exactly the addresses `ips`.
    bool everywhere(const std::vector<std::string> &ips) const;
    // True when every node's table holds the same rows.
    bool same_rows() const;
    // Each node's rows and module users, for a failure message.
    std::string describe() const;

private:
    std::string folder_;
    int nodes_ = 0;
};

// A test with a mesh of its own; skipped, with the reason, where the machine cannot make
// one (the runner needs root for the veth pairs and runs the build tree's own programs).
class MeshTest : public ::testing::Test {
protected:
    void SetUp() override;
    void bring_up(int nodes);

    mesh net;
};

} // namespace test_mesh
