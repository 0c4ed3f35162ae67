// Captures what the code under test writes to standard output (the C stream and the
// descriptor), by pointing descriptor 1 at a temporary file for the guard's lifetime.
// Given 2, it captures standard error the same way.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

class StdoutCapture {
public:
    explicit StdoutCapture(int descriptor = 1) : target(descriptor)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        char name[] = "/tmp/wendrel-stdout-XXXXXX";
        file = ::mkostemp(name, O_CLOEXEC);
        if (file < 0) throw std::runtime_error("cannot create a capture file");
        ::unlink(name);
        saved = ::dup(target);
        ::dup2(file, target);
    }
    ~StdoutCapture() { Restore(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture (once) and returns everything written meanwhile.
    std::string Text()
    {
        Restore();
        std::string text;
        char buffer[4096];
        ::lseek(file, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    void Restore()
    {
        if (saved < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved, target);
        ::close(saved);
        saved = -1;
    }

    int target = 1;
    int file = -1;
    int saved = -1;
};
