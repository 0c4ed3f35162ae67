/* Runs a command and appends one JSON line about it to the file named by BENCH_STEP_LOG:
 * when it started and ended (CLOCK_MONOTONIC, nanoseconds, comparable across processes),
 * its pid, exit status, user and system CPU time (its own and its waited-for children's),
 * peak memory, the working folder, its arguments and, for a compile that writes a module
 * file through -fmodule-output=, the moment that file was closed after writing (inotify
 * IN_CLOSE_WRITE on its folder, seen while the command still ran).
 *
 * Used as both tools' compiler launcher by the benchmark: `timed-launcher clang++-22 ARGS`
 * (CMAKE_CXX_COMPILER_LAUNCHER for CMake, WENDREL_CXX="timed-launcher clang++-22" for
 * wendrel-build), so both sides are measured by the same code at the same cost (one fork,
 * one exec, one write).
 *
 * Build: clang-22 -O2 -o timed-launcher timed_launcher.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int64_t timeval_ns(struct timeval t) { return (int64_t)t.tv_sec * 1000000000 + (int64_t)t.tv_usec * 1000; }

/* A growing text buffer; the line is written with one write() so lines never interleave. */
struct text {
    char* data;
    size_t size, capacity;
};

static void append(struct text* t, const char* bytes, size_t count)
{
    if (t->size + count + 1 > t->capacity) {
        size_t capacity = (t->size + count + 1) * 2;
        char* grown = realloc(t->data, capacity);
        if (grown == NULL) return; /* the line is cut short rather than the compile failing */
        t->data = grown;
        t->capacity = capacity;
    }
    memcpy(t->data + t->size, bytes, count);
    t->size += count;
    t->data[t->size] = '\0';
}

static void append_text(struct text* t, const char* s) { append(t, s, strlen(s)); }

static void append_json_string(struct text* t, const char* s)
{
    append_text(t, "\"");
    for (; *s != '\0'; ++s) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\') {
            char escaped[2] = {'\\', (char)c};
            append(t, escaped, 2);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            append_text(t, escaped);
        } else {
            append(t, (const char*)&c, 1);
        }
    }
    append_text(t, "\"");
}

static void append_field(struct text* t, const char* name, int64_t value)
{
    char number[64];
    snprintf(number, sizeof number, ",\"%s\":%lld", name, (long long)value);
    append_text(t, number);
}

/* The -fmodule-output= file of the command line or of a response file it names (CMake puts
 * its module options in a `@<object>.modmap` file), or NULL. */
static const char* module_output(int argc, char** argv)
{
    static char from_file[PATH_MAX];
    static const char option[] = "-fmodule-output=";
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], option, sizeof option - 1) == 0) return argv[i] + sizeof option - 1;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '@') continue;
        FILE* file = fopen(argv[i] + 1, "r");
        if (file == NULL) continue;
        char line[PATH_MAX + 64];
        while (fgets(line, sizeof line, file) != NULL) {
            char* value = strstr(line, option);
            if (value == NULL) continue;
            value += sizeof option - 1;
            size_t length = strcspn(value, "\r\n");
            if (length > 0 && value[0] == '"') { ++value; length -= 2; }
            if (length >= sizeof from_file) break;
            memcpy(from_file, value, length);
            from_file[length] = '\0';
            fclose(file);
            return from_file;
        }
        fclose(file);
    }
    return NULL;
}

/* Watches the module file's folder; returns the inotify descriptor or -1. *name is the file
 * name to look for. */
static int watch_module_output(const char* path, char* folder, size_t folder_size, const char** name)
{
    if (path == NULL) return -1;
    const char* slash = strrchr(path, '/');
    if (slash == NULL) {
        snprintf(folder, folder_size, ".");
        *name = path;
    } else {
        size_t length = (size_t)(slash - path);
        if (length >= folder_size) return -1;
        memcpy(folder, path, length);
        folder[length] = '\0';
        if (length == 0) snprintf(folder, folder_size, "/");
        *name = slash + 1;
    }
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return -1;
    if (inotify_add_watch(fd, folder, IN_CLOSE_WRITE) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads pending events; returns the time now if the module file was among the closed ones. */
static int64_t module_file_closed(int fd, const char* name)
{
    char buffer[16384] __attribute__((aligned(__alignof__(struct inotify_event))));
    int64_t seen = 0;
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return seen;
        int64_t at = now_ns();
        for (char* p = buffer; p < buffer + got;) {
            struct inotify_event* event = (struct inotify_event*)p;
            if (event->len > 0 && strcmp(event->name, name) == 0) seen = at;
            p += sizeof(struct inotify_event) + event->len;
        }
    }
}

/* Whether the child has ended, leaving it to be waited for (its usage is read by wait4). */
static int child_exited(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: timed-launcher PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    char folder[PATH_MAX];
    const char* name = NULL;
    const char* module_file = module_output(argc - 1, argv + 1);
    int watch = watch_module_output(module_file, folder, sizeof folder, &name);

    int64_t start = now_ns();
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[1], NULL, NULL, argv + 1, environ);
    if (spawned != 0) {
        fprintf(stderr, "timed-launcher: cannot run %s: %s\n", argv[1], strerror(spawned));
        return 127;
    }
    int64_t closed = 0;
    if (watch >= 0) {
        int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
        struct pollfd waits[2] = {{.fd = watch, .events = POLLIN}, {.fd = pidfd, .events = POLLIN}};
        for (;;) {
            int ready = poll(waits, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 10);
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0 && (waits[0].revents & POLLIN)) {
                int64_t at = module_file_closed(watch, name);
                if (at != 0 && closed == 0) closed = at;
            }
            if (child_exited(pid)) break;
        }
        if (pidfd >= 0) close(pidfd);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("timed-launcher: wait4");
            return 127;
        }
    }
    int64_t end = now_ns();
    if (watch >= 0) {
        int64_t late = module_file_closed(watch, name);
        if (closed == 0) closed = late; /* closed in the last moments: the compile's end */
        close(watch);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    const char* log = getenv("BENCH_STEP_LOG");
    if (log != NULL && *log != '\0') {
        struct text line = {0};
        append_text(&line, "{\"pid\":");
        char number[32];
        snprintf(number, sizeof number, "%d", (int)pid);
        append_text(&line, number);
        append_field(&line, "start", start);
        append_field(&line, "end", end);
        append_field(&line, "user", timeval_ns(usage.ru_utime));
        append_field(&line, "sys", timeval_ns(usage.ru_stime));
        append_field(&line, "maxrss_kb", usage.ru_maxrss);
        append_field(&line, "status", code);
        if (closed != 0) append_field(&line, "module_closed", closed);
        if (module_file != NULL) {
            append_text(&line, ",\"module_output\":");
            append_json_string(&line, module_file);
        }
        char cwd[PATH_MAX];
        append_text(&line, ",\"cwd\":");
        append_json_string(&line, getcwd(cwd, sizeof cwd) != NULL ? cwd : "");
        append_text(&line, ",\"argv\":[");
        for (int i = 1; i < argc; ++i) {
            if (i > 1) append_text(&line, ",");
            append_json_string(&line, argv[i]);
        }
        append_text(&line, "]}\n");
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 && line.data != NULL) {
            ssize_t written = write(fd, line.data, line.size);
            (void)written;
        }
        if (fd >= 0) close(fd);
        free(line.data);
    }
    return code;
}
