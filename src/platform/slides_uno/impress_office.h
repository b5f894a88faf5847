#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/slides/slide_show.h"

namespace lecternix {

// What an office told of itself: its process, and the slide of its running slide show (none
// while no show runs).
struct OfficeSlide {
    std::int64_t pid = 0;
    std::optional<Slide> slide;
    bool operator==(const OfficeSlide&) const = default;
};

// One office reached over UNO on the named pipe it accepts on (`soffice
// --accept="pipe,name=NAME;urp;"`, the socket /tmp/OSL_PIPE_<uid>_NAME). Connected when first
// asked and again after the connection is lost, through the UNO runtime of the LibreOffice
// installed (booted once, on the first ask that finds the pipe). UNO calls wait for their answer
// with no time-out of their own, so `ask` is for a thread of the caller's that may wait;
// `abandon` releases it from any other thread.
class ImpressOffice {
public:
    explicit ImpressOffice(std::string pipeName);
    ~ImpressOffice();
    ImpressOffice(const ImpressOffice&) = delete;
    ImpressOffice& operator=(const ImpressOffice&) = delete;

    // One thread at a time. The office's process and its show's current slide (notes cleaned
    // by cleanSlideNotes); none when no office accepts on the pipe, the connection fails or is
    // lost meanwhile (then connected anew at the next ask), or after `abandon`.
    std::optional<OfficeSlide> ask();

    // Any thread: ends the connection, so that an `ask` waiting for the office returns none now;
    // every later `ask` returns none without connecting.
    void abandon();

private:
    struct Connection;  // the UNO objects of one connection
    struct Runtime;     // the UNO runtime of this process, the asking thread's alone
    // The connection if there is one, or a new one; null when none can be made.
    std::shared_ptr<Connection> connection();
    // Forgets `link` if it is still the connection, and ends it: the next ask connects anew.
    void drop(const std::shared_ptr<Connection>& link);
    // Disposes the bridge of `link`, which ends its connection and every call waiting on it.
    static void end(const Connection& link);

    const std::string pipeName_;
    std::unique_ptr<Runtime> runtime_;
    std::mutex mutex_;  // guards the two below, which `abandon` touches from another thread
    std::shared_ptr<Connection> connection_;
    bool abandoned_ = false;
};

}  // namespace lecternix
