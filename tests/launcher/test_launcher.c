// Runs one test program in a temporary folder of its own, handed to it as
// $TMPDIR, and leaves nothing behind:
//
//   brackenfold-test-launcher [--emulator PATH] PROGRAM [ARGS...]
//
// The launcher is the child subreaper of everything that it starts, so a
// process that the test started and that outlives it (a daemon that double
// forked, a host killed halfway) is reparented here and found among the
// launcher's own children: no scan of the machine. Such a process is killed,
// waited for, named on standard error with its command line, and fails the
// test. The folder is removed once the program and its leftovers have ended,
// also after a death test or a crash that could not clean up.
//
// A launcher that is itself killed cannot do that. ctest's time-out stops and
// kills every descendant of the launcher that it finds through their parents,
// so the watchdog that does it instead is started first and detached (its
// parent exits at once, before the launcher becomes a subreaper): it sees the
// launcher's end on a pipe, kills the test's process group and removes the
// folder. After a normal end the launcher waits until the watchdog is gone.
//
// --emulator PATH runs PROGRAM as `PATH PROGRAM ARGS...` and hands PATH to the
// test as $BRACKENFOLD_EMULATOR, for the programs of the build that the test
// starts itself (i386 programs under qemu-i386 where the kernel refuses them).
//
// Exit status: PROGRAM's, re-raising the signal that ended it; 1 when PROGRAM
// passed but left processes running; 125 when the launcher could not start it.
//
// Plain C with no dependency, built for the machine that runs the tests
// whatever the configuration's target, so that it costs no emulation.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

enum { LaunchFailed = 125, MaxKillRounds = 1000 };

static volatile sig_atomic_t test_pid;

static void ForwardSignal(int sig) {
    if (test_pid > 0) kill((pid_t)test_pid, sig);
}

static int MakeWritable(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)ftw;
    // Pre-order: a folder that a test made unreadable is opened after this.
    if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

static int RemoveEntry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)st;
    (void)ftw;
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR) {
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;
}

static void RemoveTree(const char* dir) {
    nftw(dir, MakeWritable, 16, FTW_PHYS);
    nftw(dir, RemoveEntry, 16, FTW_PHYS | FTW_DEPTH);
}

// The watchdog: waits for the launcher's end on pipe_fd. "d" means the
// launcher finished its own cleanup; end of file without it means that the
// launcher was killed. gone_fd, the launcher's sign that the watchdog has
// ended, closes when it exits.
static void Watch(int pipe_fd, int gone_fd, const char* dir) {
    // A Ctrl-C or a TERM to the launcher's group must not end the one
    // process that cleans up after a launcher that was killed.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        if (null_fd >= 0) dup2(null_fd, fd);
    }
    // Whatever else the launcher had open (ctest's output pipe above all)
    // must not be held by the watchdog, or ctest would wait for it.
    DIR* fds = opendir("/proc/self/fd");
    if (fds) {
        int own = dirfd(fds);
        for (struct dirent* entry; (entry = readdir(fds)) != NULL;) {
            int fd = atoi(entry->d_name);
            if (fd > 2 && fd != own && fd != pipe_fd && fd != gone_fd) close(fd);
        }
        closedir(fds);
    }
    pid_t group = 0;
    char done = 0;
    ssize_t got = read(pipe_fd, &group, sizeof group);
    if (got == (ssize_t)sizeof group) {
        while (read(pipe_fd, &done, 1) < 0 && errno == EINTR) {
        }
    }
    if (done != 'd') {
        if (group > 0) kill(-group, SIGKILL);
        RemoveTree(dir);
    }
    _exit(0);
}

// The launcher's living children, as listed by the kernel; at most capacity
// of them. Returns -1 when the list is unreadable.
static int ListChildren(pid_t* pids, int capacity) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
    FILE* file = fopen(path, "r");
    if (!file) return -1;
    int count = 0;
    int pid;
    while (count < capacity && fscanf(file, "%d", &pid) == 1) {
        pids[count++] = pid;
    }
    fclose(file);
    return count;
}

static void PrintCommandLine(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
    char text[512];
    size_t length = 0;
    FILE* file = fopen(path, "r");
    if (file) {
        length = fread(text, 1, sizeof text - 1, file);
        fclose(file);
    }
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\0') text[i] = ' ';
    }
    text[length] = '\0';
    if (length == 0) {
        // A process caught in the middle of an exec has no command line yet.
        snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
        file = fopen(path, "r");
        if (file) {
            if (fgets(text + 1, (int)sizeof text - 2, file)) {
                text[0] = '[';
                size_t end = strcspn(text, "\n");
                text[end] = ']';
                text[end + 1] = '\0';
            }
            fclose(file);
        }
    }
    fprintf(stderr, "  %d %s\n", (int)pid, text);
}

// Reaps what has ended, then kills what still runs, round after round, since
// the children of a killed process are reparented here. Returns how many were
// left running.
static int EndLeftovers(void) {
    int left = 0;
    for (int round = 0; round < MaxKillRounds; ++round) {
        int status;
        pid_t ended;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        pid_t pids[256];
        int count = ListChildren(pids, 256);
        if (count < 0) {
            fprintf(stderr, "test-launcher: cannot list the launcher's children\n");
            return left;
        }
        if (count == 0) return left;
        if (left == 0) fprintf(stderr, "test-launcher: the test left processes running:\n");
        for (int i = 0; i < count; ++i) {
            PrintCommandLine(pids[i]);
            kill(pids[i], SIGKILL);
        }
        for (int i = 0; i < count; ++i) waitpid(pids[i], &status, 0);
        left += count;
    }
    return left;
}

int main(int argc, char** argv) {
    int first = 1;
    const char* emulator = NULL;
    if (argc > 2 && strcmp(argv[1], "--emulator") == 0) {
        emulator = argv[2];
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: %s [--emulator PATH] PROGRAM [ARGS...]\n", argv[0]);
        return LaunchFailed;
    }

    const char* parent = getenv("TMPDIR");
    if (!parent || !*parent) parent = "/tmp";
    char dir[4096];
    if (snprintf(dir, sizeof dir, "%s/brackenfold-test-XXXXXX", parent) >= (int)sizeof dir ||
        !mkdtemp(dir)) {
        fprintf(stderr, "test-launcher: cannot make a folder in %s: %s\n", parent, strerror(errno));
        return LaunchFailed;
    }
    // A test that runs a child as another user reaches its own folders inside.
    chmod(dir, 0711);

    int watch[2], gone[2];
    if (pipe2(watch, O_CLOEXEC) != 0 || pipe2(gone, O_CLOEXEC) != 0) {
        RemoveTree(dir);
        return LaunchFailed;
    }
    pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0) {
            close(watch[1]);
            close(gone[0]);
            setsid();
            Watch(watch[0], gone[1], dir);
        }
        _exit(0);
    }
    close(watch[0]);
    close(gone[1]);
    if (middle < 0 || waitpid(middle, NULL, 0) != middle) {
        RemoveTree(dir);
        return LaunchFailed;
    }

    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fprintf(stderr, "test-launcher: cannot become the subreaper: %s\n", strerror(errno));
        RemoveTree(dir);
        return LaunchFailed;
    }

    // Signals that arrive before the test runs are handed to it once it does.
    sigset_t forwarded, previous;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGINT);
    sigaddset(&forwarded, SIGTERM);
    sigprocmask(SIG_BLOCK, &forwarded, &previous);

    pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &previous, NULL);
        // A group of its own, as a shell's job gets: the watchdog kills it whole.
        setpgid(0, 0);
        setenv("TMPDIR", dir, 1);
        if (emulator) {
            setenv("BRACKENFOLD_EMULATOR", emulator, 1);
            argv[first - 1] = (char*)emulator;
            first -= 1;
        }
        execvp(argv[first], argv + first);
        fprintf(stderr, "test-launcher: cannot run %s: %s\n", argv[first], strerror(errno));
        _exit(127);
    }
    if (child < 0) {
        fprintf(stderr, "test-launcher: cannot fork: %s\n", strerror(errno));
        RemoveTree(dir);
        return LaunchFailed;
    }
    setpgid(child, child);
    if (write(watch[1], &child, sizeof child) != (ssize_t)sizeof child) {
        // Without the group the watchdog can still remove the folder.
    }
    test_pid = child;
    // A watchdog that is gone must not end the launcher at the last write.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = ForwardSignal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigprocmask(SIG_SETMASK, &previous, NULL);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    test_pid = 0;

    int left = EndLeftovers();
    RemoveTree(dir);
    const char done = 'd';
    if (write(watch[1], &done, 1) != 1) {
        // Without it the watchdog removes the folder again, which is gone.
    }
    close(watch[1]);
    // The watchdog is no child of this launcher: its end is seen on the pipe.
    char end;
    while (read(gone[0], &end, 1) < 0 && errno == EINTR) {
    }

    if (WIFSIGNALED(status)) {
        // The same death as the program's, so that ctest names the signal;
        // without a second core file.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(WTERMSIG(status), SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, NULL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return (code == 0 && left > 0) ? 1 : code;
}
