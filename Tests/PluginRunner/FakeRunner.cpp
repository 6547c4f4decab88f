// A stand-in runner for the runtime's tests, scripted by the request's "source".
//
// The source is a list of steps separated by ";" (a ";" inside a double-quoted JSON string does
// not separate). Each step is a word and its argument:
//
//   never-read        (first step only) stop reading the request as soon as the script is known
//   call <json>       send a database call frame, wait for the response frame and keep its body
//   event <json>      send a job event frame and wait for the acknowledgement frame
//   reply <json>      send the final reply frame
//   reply-last        send the final reply {"exportedText": <body of the last response>}
//   describe          send the final reply {"exportedText": "argv0=… env=… fds=… sigpipe=…"}
//   pid               send the final reply {"exportedText": "<this process's id>"}
//   raw <hex>         write these bytes in one write call
//   sleep <ms>        sleep
//   close-stdout      close standard output
//   alloc <MiB>       allocate, touch and keep that much memory
//   spin              busy-loop forever
//   hold              sleep forever
//   touch <path>      create an empty file at the path
//   await <path>      wait until a file exists at the path
//   exit <status>     exit at once with that status
//
// After the last step the runner exits with status 0. A wire failure exits with status 3, an
// unexpected answer kind with 4 and an unknown step with 64.

#include "RunnerFrames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

using orvik::runner::Channel;
using orvik::runner::FrameError;

[[noreturn]] void quit(int status) { ::_exit(status); }

void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The decoded text of the JSON string value of "source" in `json`, or nothing while the string is
// not complete yet.
bool extractSource(std::string_view json, std::string& source) {
    static constexpr std::string_view key = "\"source\":\"";
    const std::size_t start = json.find(key);
    if (start == std::string_view::npos)
        return false;
    std::string text;
    for (std::size_t i = start + key.size(); i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            source = std::move(text);
            return true;
        }
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++i >= json.size())
            return false;
        switch (json[i]) {
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
            if (i + 4 >= json.size())
                return false;
            unsigned code = static_cast<unsigned>(std::stoul(std::string(json.substr(i + 1, 4)), nullptr, 16));
            i += 4;
            if (code >= 0xd800 && code < 0xdc00) {
                if (i + 6 >= json.size())
                    return false;
                const unsigned low = static_cast<unsigned>(std::stoul(std::string(json.substr(i + 3, 4)), nullptr, 16));
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                i += 6;
            }
            appendUtf8(text, code);
            break;
        }
        default: text += json[i]; break;
        }
    }
    return false;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::vector<std::string> steps(std::string_view script) {
    std::vector<std::string> result;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (quoted && c == '\\' && i + 1 < script.size()) {
            current += c;
            current += script[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted) {
            result.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    result.push_back(current);
    for (std::string& step : result) {
        const std::size_t first = step.find_first_not_of(" \t\n");
        const std::size_t last = step.find_last_not_of(" \t\n");
        step = first == std::string::npos ? std::string() : step.substr(first, last - first + 1);
    }
    return result;
}

bool readSome(std::string& into, std::size_t count) {
    char buffer[4096];
    while (count > 0) {
        const ssize_t got = ::read(0, buffer, std::min(count, sizeof buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(got));
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string describe(const char* argv0) {
    int environment = 0;
    for (char** variable = environ; *variable; ++variable)
        ++environment;
    std::string fds;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(folder);
        std::vector<int> numbers;
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own)
                numbers.push_back(fd);
        }
        ::closedir(folder);
        std::sort(numbers.begin(), numbers.end());
        for (const int fd : numbers)
            fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }
    char target[256] = {};
    const ssize_t length = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
    if (length > 0)
        target[length] = '\0';
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    return std::string("argv0=") + (argv0 ? argv0 : "(none)") + " env=" + std::to_string(environment) +
           " fds=" + fds + " stderr=" + target + " sigpipe=" + (pipe.sa_handler == SIG_DFL ? "default" : "changed");
}

void hold() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

int main(int argc, char** argv) {
    const char* argv0 = argc > 0 ? argv[0] : nullptr;
    Channel channel(0, 1);
    // The request: its header, then its body until the script is known.
    std::string header;
    if (!readSome(header, orvik::runner::headerBytes) ||
        static_cast<std::uint8_t>(header[0]) != orvik::runner::requestKind)
        quit(3);
    const auto byte = [&header](int i) { return static_cast<std::size_t>(static_cast<unsigned char>(header[static_cast<std::size_t>(i)])); };
    const std::size_t length = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
    std::string body;
    std::string script;
    while (!extractSource(body, script)) {
        if (body.size() >= length || !readSome(body, std::min<std::size_t>(4096, length - body.size())))
            quit(3);
    }
    std::vector<std::string> list = steps(script);
    if (list.empty() || list.front() != "never-read") {
        if (!readSome(body, length - body.size()))
            quit(3);
    }

    std::string last;
    std::vector<std::string> kept;
    try {
        for (const std::string& step : list) {
            const std::size_t space = step.find(' ');
            const std::string word = step.substr(0, space);
            const std::string argument = space == std::string::npos ? std::string() : step.substr(space + 1);
            if (word.empty() || word == "never-read") {
                continue;
            } else if (word == "call" || word == "event") {
                const bool call = word == "call";
                channel.write(call ? orvik::runner::callKind : orvik::runner::eventKind, argument);
                const orvik::runner::Frame answer = channel.read();
                if (answer.kind != (call ? orvik::runner::responseKind : orvik::runner::acknowledgementKind))
                    quit(4);
                last = answer.body;
            } else if (word == "reply") {
                channel.write(orvik::runner::replyKind, argument);
            } else if (word == "reply-last") {
                channel.write(orvik::runner::replyKind, "{\"exportedText\":" + jsonString(last) + "}");
            } else if (word == "describe") {
                channel.write(orvik::runner::replyKind, "{\"exportedText\":" + jsonString(describe(argv0)) + "}");
            } else if (word == "pid") {
                channel.write(orvik::runner::replyKind, "{\"exportedText\":\"" + std::to_string(::getpid()) + "\"}");
            } else if (word == "raw") {
                std::string bytes;
                for (std::size_t i = 0; i + 1 < argument.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(argument.substr(i, 2), nullptr, 16));
                if (::write(1, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                    quit(3);
            } else if (word == "sleep") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
            } else if (word == "close-stdout") {
                ::close(1);
            } else if (word == "alloc") {
                const std::size_t bytes = std::stoul(argument) * 1024 * 1024;
                std::string& block = kept.emplace_back(bytes, '\0');
                for (std::size_t i = 0; i < bytes; i += 4096)
                    block[i] = 1;
            } else if (word == "spin") {
                for (volatile unsigned long spins = 0;; spins = spins + 1) {
                }
            } else if (word == "hold") {
                hold();
            } else if (word == "touch") {
                const int fd = ::open(argument.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0)
                    ::close(fd);
            } else if (word == "await") {
                // Until the test creates the file.
                while (::access(argument.c_str(), F_OK) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else if (word == "exit") {
                quit(std::stoi(argument));
            } else {
                quit(64);
            }
        }
    } catch (const FrameError&) {
        quit(3);
    }
    quit(0);
}
