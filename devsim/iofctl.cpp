// iofctl: shows and changes the IO driver stand-in of a simulated device (its LEDs and
// buttons, Ethernet ports, mount table and USB storage); the layout of its state files
// is described in platform/host/iof_state.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/host/iof_state.h"
#include "platform/iof.h"

namespace {

// Printed to stdout for --help and to stderr after a usage error. The LED numbers, the default
// button and the usb defaults are repeated here as plain text, so a change to k_leds,
// k_default_button or usb_options_t needs the same change here.
const char kUsage[] = "usage: iofctl [--root DIR] COMMAND [ARGS]\n"
                      "\n"
                      "Shows and changes the IO driver stand-in of the device whose root is DIR\n"
                      "(default: $DEVICE_ROOT).\n"
                      "\n"
                      "commands:\n"
                      "  leds                    print the LEDs 0, 7 and 9: on, off or unset\n"
                      "  gpio                    print every GPIO item with its attributes\n"
                      "  gpio ID refuse|accept   make every driver call on the item fail, or work again\n"
                      "  gpio-log                print the driver calls in order\n"
                      "  press [ID]              press the button of item ID (default 32): the driver\n"
                      "                          signals the registered process; exit 1 when the item is\n"
                      "                          not armed or stopped (the press is lost)\n"
                      "  port ID [class wan|lan|none] [link up|down] [speed 10|100|1000|unknown]\n"
                      "          [duplex half|full] [unreadable]\n"
                      "                          set a port's class and status (a new port is down,\n"
                      "                          unknown speed, full duplex); unreadable: its status\n"
                      "                          cannot be read\n"
                      "  ports                   print every port\n"
                      "  mount DEVICE MOUNT_POINT [TYPE]\n"
                      "                          add a line to the mount table and make the mount point\n"
                      "  umount MOUNT_POINT      remove the mount point's lines from the mount table\n"
                      "  mounts                  print the mount table\n"
                      "  usb add [-b BUS] [-v VENDOR] [-p PRODUCT] [-d DEVICE] [-m MOUNT_POINT] [FILE SIZE]\n"
                      "                          plug in a USB storage device: its identifiers on bus BUS\n"
                      "                          (1 to 3, default 1; hex, default 1234 and 5678), the\n"
                      "                          mount line DEVICE (default /dev/sda1) on MOUNT_POINT\n"
                      "                          (default /mnt/usb1), and a test file FILE of SIZE bytes\n"
                      "  usb remove [-b BUS] [-m MOUNT_POINT]\n"
                      "                          unplug it: identifiers and mount line go\n"
                      "\n"
                      "examples:\n"
                      "  iofctl --root /tmp/dev1 press\n"
                      "  iofctl --root /tmp/dev1 port 0 class wan link up speed 1000 duplex full\n"
                      "  iofctl --root /tmp/dev1 usb add test.bin 10485760\n"
                      "  DEVICE_ROOT=/tmp/dev1 iofctl mount /dev/mtdblock5 /cfg\n";

const int k_leds[] = {0, 7, 9};
const int k_default_button = 32;

// The returned 2 travels back through run() to become the exit status, which lets a script tell a
// wrong command line from a command that failed (1, see fail).
int usage_error(const std::string &message)
{
    fprintf(stderr, "iofctl: %s\n\n%s", message.c_str(), kUsage);
    return 2;
}

int fail(const std::string &message)
{
    fprintf(stderr, "iofctl: %s\n", message.c_str());
    return 1;
}

// Accepts a decimal number that fills the whole text and lies in low..high, both ends included.
// `value` may have been overwritten even when the result is false, so callers must not use it
// then.
bool parse_int(const std::string &text, long long low, long long high, long long &value)
{
    // Needed because strtoll stops at once on an empty text, and the end check below would then
    // take it for a complete number 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    value = strtoll(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && value >= low && value <= high;
}

// Leaves `id` untouched on failure, unlike parse_int, because the number goes through a local
// first.
bool parse_id(const std::string &text, int &id)
{
    long long value;
    if (!parse_int(text, 0, IOF_ID_MAX, value))
        return false;
    id = (int)value;
    return true;
}

// No value means the file could not be read, which is different from an empty text. gpio_value and
// set_port depend on the difference; the mount table and log readers treat both as empty.
std::optional<std::string> read_text(const std::string &device_path)
{
    std::string text;
    if (!host::read_file(dev_path(device_path.c_str()), 1024 * 1024, text))
        return std::nullopt;
    return text;
}

bool write_text(const std::string &device_path, const std::string &text)
{
    return host::write_file_atomic(dev_path(device_path.c_str()), text);
}

// A file that is already gone counts as removed, so accepting calls twice or unplugging an absent
// device succeeds.
bool remove_file(const std::string &device_path)
{
    return unlink(dev_path(device_path.c_str()).c_str()) == 0 || errno == ENOENT;
}

// ---- GPIO ----

std::string gpio_file(int id, const char *name)
{
    return std::string(IOF_GPIO_DIR "/") + std::to_string(id) + "/" + name;
}

// Reads the number on the first line of an attribute file. A missing file and a text that is no
// number both give no value, so callers cannot tell the two apart. Without a line end, find gives
// npos and substr takes the whole text.
std::optional<long long> gpio_value(int id, const char *attribute)
{
    std::optional<std::string> text = read_text(gpio_file(id, attribute));
    long long value;
    if (!text || !parse_int(text->substr(0, text->find('\n')), -(1LL << 40), 1LL << 40, value))
        return std::nullopt;
    return value;
}

// Lists the entries whose names are valid numbers; "." and ".." and other names fail parse_id and
// drop out. A folder that cannot be opened gives an empty list, so the show commands then print
// nothing and still succeed.
std::vector<int> numbered_entries(const char *device_dir)
{
    std::vector<int> ids;
    DIR *dir = opendir(dev_path(device_dir).c_str());
    if (!dir)
        return ids;
    while (struct dirent *entry = readdir(dir)) {
        int id;
        if (parse_id(entry->d_name, id))
            ids.push_back(id);
    }
    closedir(dir);
    // readdir returns entries in no fixed order; sorting the numbers rather than the names puts 9
    // before 32.
    std::sort(ids.begin(), ids.end());
    return ids;
}

int show_leds()
{
    for (int id : k_leds) {
        std::optional<long long> action = gpio_value(id, "action");
        // The missing value must be tested first, because the later branches dereference it. A
        // number that is neither the on nor the off action shows as "other".
        const char *state = !action                       ? "unset"
                            : *action == IOF_GPIO_LED_ON  ? "on"
                            : *action == IOF_GPIO_LED_OFF ? "off"
                                                          : "other";
        printf("led %d: %s\n", id, state);
    }
    return 0;
}

int show_gpio()
{
    for (int id : numbered_entries(IOF_GPIO_DIR)) {
        printf("gpio %d:", id);
        for (const char *attribute : iof_gpio_attributes) {
            std::optional<long long> value = gpio_value(id, attribute);
            if (value)
                printf(" %s=%lld", attribute, *value);
        }
        // The item refuses calls by the mere presence of this file; its content is not looked at
        // here, which is why gpio_refuse removes the file to accept calls again instead of writing
        // a 0.
        printf("%s\n", access(dev_path(gpio_file(id, "refuse").c_str()).c_str(), F_OK) == 0 ? " (refuses calls)" : "");
    }
    return 0;
}

int gpio_refuse(int id, bool refuse)
{
    bool ok = refuse ? write_text(gpio_file(id, "refuse"), "1\n") : remove_file(gpio_file(id, "refuse"));
    return ok ? 0 : fail("cannot change item " + std::to_string(id));
}

// Plays the driver's part: takes the process, signal and armed state from the item's files and
// sends the signal itself. It reports success once the signal is sent and does not wait for the
// process to react.
int press(int id)
{
    std::optional<long long> start = gpio_value(id, "start"), sig = gpio_value(id, "signal"),
                             pid = gpio_value(id, "pid");
    // A process number of 0 or below would make kill address a whole process group or more, and
    // signal 0 would merely test that the process exists, so both count as not armed.
    if (!start || !sig || !pid || *pid <= 0 || *sig <= 0 || *sig >= NSIG)
        return fail("item " + std::to_string(id) + " is not armed: no process and signal registered");
    if (*start != 1)
        return fail("item " + std::to_string(id) + " is stopped: the press is lost");
    // Also fails when the registered process has ended and its number is still in the file.
    if (kill((pid_t)*pid, (int)*sig) != 0)
        return fail("cannot signal process " + std::to_string(*pid) + ": " + strerror(errno));
    printf("pressed item %d: signal %lld to process %lld\n", id, *sig, *pid);
    return 0;
}

// ---- ports ----

int set_port(int id, const std::vector<std::string> &args)
{
    // Starts from the values of a new port and lays the stored status over them, so "port 0 link
    // up" on a known port keeps its speed and duplex, while on a new port it gives unknown speed
    // and full duplex.
    iof_port_status_t status = {IOF_PORT_LINK_DOWN, 0, IOF_PORT_DUPLEX_FULL, 0};
    std::optional<std::string> old = read_text(host::iof_port_file(id, "status"));
    bool have_status = old && host::iof_port_status_parse(*old, &status);
    bool status_changed = false, unreadable = false;
    std::optional<std::string> port_class;
    const std::map<std::string, int> speeds = {
        {"10", IOF_PORT_SPEED_10M}, {"100", IOF_PORT_SPEED_100M}, {"1000", IOF_PORT_SPEED_1000M}, {"unknown", 0}};
    // The loop changes local values alone; the files are written after it. A bad setting late in
    // the list therefore leaves the port as it was, and when a setting is repeated the last one
    // wins.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &what = args[i];
        // The one word without a value, so it must be handled before the next argument is taken as
        // its value.
        if (what == "unreadable") {
            unreadable = true;
            continue;
        }
        if (i + 1 >= args.size())
            return usage_error("missing value of " + what);
        const std::string &value = args[++i];
        if (what == "class" && (value == "wan" || value == "lan" || value == "none")) {
            port_class = value;
        } else if (what == "link" && (value == "up" || value == "down")) {
            status.link = value == "up" ? IOF_PORT_LINK_UP : IOF_PORT_LINK_DOWN;
            status_changed = true;
        } else if (what == "speed" && speeds.count(value)) {
            status.speed = speeds.at(value);
            status_changed = true;
        } else if (what == "duplex" && (value == "half" || value == "full")) {
            status.duplex = value == "half" ? IOF_PORT_DUPLEX_HALF : IOF_PORT_DUPLEX_FULL;
            status_changed = true;
        } else {
            return usage_error("bad port setting: " + what + " " + value);
        }
    }
    bool ok = true;
    // Class and status are separate files. Without a class setting the class file stays as it is,
    // and "none" is stored as the absence of the file.
    if (port_class)
        ok = *port_class == "none" ? remove_file(host::iof_port_file(id, "class"))
                                   : write_text(host::iof_port_file(id, "class"), *port_class + "\n");
    // Takes precedence over link, speed and duplex given in the same command: the status file
    // goes, so their values are dropped.
    if (unreadable)
        ok = ok && remove_file(host::iof_port_file(id, "status"));
    else if (status_changed || !have_status)
        ok = ok && write_text(host::iof_port_file(id, "status"), host::iof_port_status_text(status));
    return ok ? 0 : fail("cannot write the state of port " + std::to_string(id));
}

// Class and status come from the platform's own query functions rather than from the files, so the
// output is what a program using those functions gets. The port numbers come from the folder
// names.
int show_ports()
{
    for (int id : numbered_entries(IOF_PORT_DIR)) {
        const char *port_class = phyid_is_wan(id) ? "wan" : phyid_is_lan(id) ? "lan" : "none";
        iof_port_status_t status;
        // `status` has no initial value, so its fields may be read only after this call has
        // returned 0.
        if (iof_port_status_get(id, &status) != 0) {
            printf("port %d: class %s, status unreadable\n", id, port_class);
            continue;
        }
        const char *speed = status.speed == IOF_PORT_SPEED_10M     ? "10"
                            : status.speed == IOF_PORT_SPEED_100M  ? "100"
                            : status.speed == IOF_PORT_SPEED_1000M ? "1000"
                                                                   : "unknown";
        // A link value other than "down" prints as up, and a duplex value other than "half" prints
        // as full.
        printf("port %d: class %s, link %s, speed %s, duplex %s\n", id, port_class,
               status.link == IOF_PORT_LINK_DOWN ? "down" : "up", speed,
               status.duplex == IOF_PORT_DUPLEX_HALF ? "half" : "full");
    }
    return 0;
}

// ---- mounts and USB ----

bool is_device_path(const std::string &path)
{
    // Blanks separate the fields of a mount table line, so a path holding one would shift the
    // fields after it and remove_mount would no longer find the line.
    return !path.empty() && path[0] == '/' && path.find_first_of(" \t\n") == std::string::npos;
}

// Appends without looking for an earlier line of the same mount point, so mounting twice leaves
// two lines; usb_add calls remove_mount first for that reason.
bool add_mount(const std::string &device, const std::string &mount_point, const std::string &type)
{
    std::string table = read_text(IOF_MOUNTS).value_or("");
    // A table whose last line has no line end would otherwise run together with the new line.
    if (!table.empty() && table.back() != '\n')
        table += '\n';
    table += device + " " + mount_point + " " + type + " rw,relatime 0 0\n";
    // The folder comes first: when it cannot be made, the table is not touched. "mount
    // /dev/mtdblock5 /cfg" adds "/dev/mtdblock5 /cfg ext4 rw,relatime 0 0".
    return host::make_dirs(dev_path(mount_point.c_str())) && write_text(IOF_MOUNTS, table);
}

// Copies the lines to keep and writes the table anew. It succeeds when nothing matches, so it does
// not tell whether the mount point was there.
bool remove_mount(const std::string &mount_point)
{
    std::istringstream lines(read_text(IOF_MOUNTS).value_or(""));
    std::string line, kept;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, point;
        // The second field must match exactly: removing "/mnt/usb1" leaves "/mnt/usb10" in place.
        // Lines with fewer than two fields are kept.
        if (!(fields >> device >> point) || point != mount_point)
            kept += line + "\n";
    }
    return write_text(IOF_MOUNTS, kept);
}

// The settings shared by usb add and usb remove, with the defaults for options not given. `rest`
// collects the arguments that are not options, in their order, for the two commands to check.
struct usb_options_t {
    long long bus = 1;
    std::string vendor = "1234", product = "5678", device = "/dev/sda1", mount_point = "/mnt/usb1";
    std::vector<std::string> rest;
};

// One to four hex digits; the text is stored as typed, without padding or a change of case.
bool is_usb_id(const std::string &text)
{
    return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Options and plain arguments may be mixed: "test.bin -b 2 1000" gives bus 2 and the rest
// "test.bin", "1000". An unknown option, a missing value or a bad value gives no result.
std::optional<usb_options_t> parse_usb_options(const std::vector<std::string> &args)
{
    usb_options_t o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // An option is exactly a dash and one more character, so longer words go to `rest` even
        // when they start with a dash.
        if (a.size() != 2 || a[0] != '-') {
            o.rest.push_back(a);
            continue;
        }
        if (i + 1 >= args.size())
            return std::nullopt;
        const std::string &value = args[++i];
        // Points to the text field the option sets. It stays null for -b, which is stored as a
        // number by parse_int below, and for an unknown letter, which the check then rejects.
        std::string *text = a[1] == 'v'   ? &o.vendor
                            : a[1] == 'p' ? &o.product
                            : a[1] == 'd' ? &o.device
                            : a[1] == 'm' ? &o.mount_point
                                          : nullptr;
        bool ok = a[1] == 'b' ? parse_int(value, 1, 3, o.bus)
                  : text      ? (a[1] == 'v' || a[1] == 'p' ? is_usb_id(value) : is_device_path(value))
                              : false;
        if (!ok)
            return std::nullopt;
        if (text)
            *text = value;
    }
    return o;
}

// Bus 2 gives the folder "2-1", so there is one simulated device per bus, and adding another on
// the same bus replaces its identifiers.
std::string usb_dir(const usb_options_t &o) { return IOF_USB_DEVICES "/" + std::to_string(o.bus) + "-1"; }

int usb_add(const usb_options_t &o)
{
    long long size = 0;
    // Checked before anything is written, so a wrong file argument does not leave a half-made
    // device. Either no file or both name and size must be given; a size of 0 makes an empty file.
    if (!(o.rest.empty() || (o.rest.size() == 2 && parse_int(o.rest[1], 0, 1LL << 40, size))))
        return usage_error("usb add takes a test file name and its size");
    // The old line of the mount point is removed before the new one is added, so plugging in again
    // leaves a single line for it. The chain stops at the first step that fails.
    if (!write_text(usb_dir(o) + "/idVendor", o.vendor + "\n") ||
        !write_text(usb_dir(o) + "/idProduct", o.product + "\n") || !remove_mount(o.mount_point) ||
        !add_mount(o.device, o.mount_point, "vfat"))
        return fail("cannot lay out the USB device");
    // The page-cache switch the USB test writes to.
    host::make_dirs(dev_path("/proc/sys/vm"));
    if (o.rest.empty())
        return 0;
    std::string file = dev_path((o.mount_point + "/" + o.rest[0]).c_str());
    host::make_parent_dirs(file);
    host::unique_fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Sets the length without writing data, so the file reads as zero bytes and a large size is
    // quick to make.
    if (!fd.valid() || ftruncate(fd.get(), (off_t)size) != 0)
        return fail("cannot make the test file " + file);
    return 0;
}

// Must get the same -b and -m as the add when those were not the defaults. The mount point folder
// and a test file in it stay behind.
int usb_remove(const usb_options_t &o)
{
    if (!o.rest.empty())
        return usage_error("usb remove takes options only");
    bool ok =
        remove_file(usb_dir(o) + "/idVendor") && remove_file(usb_dir(o) + "/idProduct") && remove_mount(o.mount_point);
    return ok ? 0 : fail("cannot remove the USB device");
}

// Each condition checks the command's name together with the number and form of its arguments, so
// a known command with wrong arguments falls through to the usage error at the end. parse_id fills
// `id` inside the conditions, before the call that uses it.
int run(const std::string &command, const std::vector<std::string> &args)
{
    int id = 0;
    if (command == "leds" && args.empty())
        return show_leds();
    if (command == "gpio" && args.empty())
        return show_gpio();
    if (command == "gpio" && args.size() == 2 && parse_id(args[0], id) && (args[1] == "refuse" || args[1] == "accept"))
        return gpio_refuse(id, args[1] == "refuse");
    if (command == "gpio-log" && args.empty()) {
        fputs(read_text(IOF_GPIO_LOG).value_or("").c_str(), stdout);
        return 0;
    }
    // The argument count is tested before args[0] is touched. Without an argument `id` is still 0,
    // hence the explicit choice of the default button.
    if (command == "press" && args.size() <= 1 && (args.empty() || parse_id(args[0], id)))
        return press(args.empty() ? k_default_button : id);
    if (command == "port" && !args.empty() && parse_id(args[0], id))
        return set_port(id, std::vector<std::string>(args.begin() + 1, args.end()));
    if (command == "ports" && args.empty())
        return show_ports();
    // add_mount and remove_mount return true on success, which is turned into exit status 0 here;
    // a file system type left out becomes "ext4".
    if (command == "mount" && (args.size() == 2 || args.size() == 3) && is_device_path(args[0]) &&
        is_device_path(args[1]))
        return add_mount(args[0], args[1], args.size() == 3 ? args[2] : "ext4") ? 0 : fail("cannot mount");
    if (command == "umount" && args.size() == 1 && is_device_path(args[0]))
        return remove_mount(args[0]) ? 0 : fail("cannot unmount");
    if (command == "mounts" && args.empty()) {
        fputs(read_text(IOF_MOUNTS).value_or("").c_str(), stdout);
        return 0;
    }
    if (command == "usb" && !args.empty() && (args[0] == "add" || args[0] == "remove")) {
        std::optional<usb_options_t> o = parse_usb_options(std::vector<std::string>(args.begin() + 1, args.end()));
        if (!o)
            return usage_error("bad usb options");
        return args[0] == "add" ? usb_add(*o) : usb_remove(*o);
    }
    return usage_error("bad command or arguments: " + command);
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    // Options end at the first argument without a dash, so a dash after the command, as in "usb
    // add -b 2", is left for that command to parse.
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (opt != "--root")
            return usage_error("unknown option " + opt);
        if (i + 1 >= argc)
            return usage_error("missing value of " + opt);
        // Replaces an inherited value, so --root wins over the environment. It must happen before
        // run(), whose file paths are made by dev_path.
        setenv("DEVICE_ROOT", argv[++i], 1);
    }
    if (i >= argc)
        return usage_error("no command");
    // Without this check a command could start with no device chosen; an empty variable counts as
    // not set.
    const char *root = getenv("DEVICE_ROOT");
    if (!root || !root[0])
        return usage_error("no device root: give --root DIR or set DEVICE_ROOT");
    return run(argv[i], std::vector<std::string>(argv + i + 1, argv + argc));
}
