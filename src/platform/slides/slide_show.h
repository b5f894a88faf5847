#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lecternix {

// How long a slide show program has to answer one question; a slow or vanished one then counts
// as not telling.
inline constexpr std::chrono::milliseconds kSlideShowQuestionTimeout{500};

// The slide a slide show program shows, as it tells it.
struct Slide {
    int number = 0;  // 1-based, 1..count
    int count = 0;   // >= 1
    // The current slide's notes as plain text (valid UTF-8, see cleanSlideNotes); none where the
    // program has no notes to tell.
    std::optional<std::string> notes;
    bool operator==(const Slide&) const = default;
};

// One slide show program's binding (pdfpc, Okular, Impress), told of its program's slide over
// the desktop's bus or the program's own channel. Made, used and destroyed on the main thread,
// before its event loop ends. It never waits for the program: questions go out without blocking and
// end after a time-out, and the binding calls the `changed` function it was made with (main thread,
// never inside a call of its own) whenever what `slideOf` gives may have changed.
class SlideShow {
public:
    virtual ~SlideShow() = default;

    // The slide of this program's instance that runs as process `pid`, as last told; none when
    // no instance runs as `pid` or it has not told its slide.
    virtual std::optional<Slide> slideOf(std::int64_t pid) const = 0;

    // Whether an instance of this program is known to run (its process known): where none is,
    // `slideOf` gives none for every process, so the focus need not be asked.
    virtual bool running() const = 0;

    // Asks the program again now (after a key press); the answer comes later, through `changed`.
    virtual void refresh() = 0;
};

}  // namespace lecternix
