// Radio test bridge: station commands beginning with "qca" go to the radio test tool
// through its command FIFO, and the tool's answer comes back from its answer FIFO up to
// the completion marker.  Also the "wlctrl" command, whose only working form sets the
// channel.
//
// The tool owns the FIFOs: the agent neither creates nor removes them, opens them at
// start-up (only while the factory RF test flag "VQ_RF_TSFLAG" is empty or "0"; a tool
// that is not there yet is joined by the next "qca" command, which is answered "error:"
// until it is) and never closes them.  One exchange at a time, on the agent's single
// command thread.
#pragma once

#include <stddef.h>

#define ART_IN_FIFO "/var/art/art.in"   // the agent writes commands
#define ART_OUT_FIFO "/var/art/art.out" // the tool writes answers
#define ART_DONE_MARK "CONTROL DONE"     // ends every answer

enum {
    ART_CMD_SIZE = 1024,       // a command: at most 1023 characters
    ART_CHUNK_SIZE = 1024,     // one read: at most 1023 bytes
    ART_ANSWER_SECONDS = 8,    // the tool must finish its answer within this
    ART_TOOL_WAIT_MS = 1000,   // start-up waits this long for the tool's end of art.in
    ART_RF_FLAG_SIZE = 36,
};

// The FIFO descriptors, -1 until opened.  fd_read is non-blocking.
extern int fd_read;
extern int fd_write;

// Called once at start-up: 1 on success (also when the RF test flag keeps the bridge
// closed), 0 when the FIFOs could not be opened.
int init_platform(void);
// Opens the bridge unless the RF test flag says otherwise: 1, or -1 when opening failed.
int qca_fifo(void);
// Opens those of the answer FIFO (read, non-blocking) and the command FIFO (write) that
// are not open yet.  The command FIFO opens only once the tool has opened it for
// reading: fifo_init waits up to `wait_ms` for that (start-up, where the tool may be
// opening its end just then), never for good, so the channel opens whatever the tool
// does.  0, or -1 with errno (ENXIO: the tool is not there).
int fifo_init(int *read_fd, int *write_fd, int wait_ms);
// Copies `text` from the start of its second blank-separated word into `out` (`size`
// bytes).  0; -1 when the text is empty or has no second word; -2 when the rest does not
// fit (nothing is copied).
int strip_first_word(const char *text, char *out, size_t size);
// "qca": one exchange with the tool; words[1] is the whole received text.  -1 with the
// tool's answer in the reply, 1 on failure (with what the tool said so far).
int qcaFun(int argc, char **words, char *reply, int reply_size);
// "wlctrl set_channel <channel>" sets the channel: 0, or 1 when that failed.  Every
// other form (also "set_ant") does nothing and gives -1.
int vekWlctrl(int argc, char **words, char *reply, int reply_size);
