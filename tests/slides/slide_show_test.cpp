// The focused program's slide from the bindings' slides, and the notes made plain text.
#include "platform/slides/focused_slide_show.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/slides/slide_notes.h"
#include "support/fake_slide_show.h"

namespace lecternix {
namespace {

using test_support::FakeFocusedProcess;
using test_support::FakeSlideShow;

// Two programs' bindings behind one FocusedSlideShow, as the factory wires them.
class FocusedSlideShowTest : public ::testing::Test {
protected:
    FocusedSlideShowTest() {
        auto focus = std::make_unique<FakeFocusedProcess>();
        focus_ = focus.get();
        shows_ = std::make_unique<FocusedSlideShow>(std::move(focus), [this] { ++changes_; });
        auto pdfpc = std::make_unique<FakeSlideShow>([this] { shows_->update(); });
        auto okular = std::make_unique<FakeSlideShow>([this] { shows_->update(); });
        pdfpc_ = pdfpc.get();
        okular_ = okular.get();
        shows_->add(std::move(pdfpc));
        shows_->add(std::move(okular));
    }

    FakeFocusedProcess* focus_ = nullptr;
    FakeSlideShow* pdfpc_ = nullptr;
    FakeSlideShow* okular_ = nullptr;
    int changes_ = 0;
    std::unique_ptr<FocusedSlideShow> shows_;
};

TEST_F(FocusedSlideShowTest, TheSlideIsTheFocusedProgramsOrNone) {
    const Slide deck{4, 12, "say hello"};
    const Slide other{2, 5, std::nullopt};
    pdfpc_->set(100, deck);
    okular_->set(200, other);
    struct Case {
        const char* name;
        std::optional<std::int64_t> focused;
        std::optional<Slide> slide;
    };
    const std::vector<Case> cases = {
        {"pdfpc focused", 100, deck},
        {"okular focused", 200, other},
        {"a program no binding knows", 300, std::nullopt},
        {"the desktop does not tell", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        focus_->pid = c.focused;
        shows_->update();
        EXPECT_EQ(shows_->current(), c.slide);
    }
}

TEST_F(FocusedSlideShowTest, TellsAChangeOfTheFocusedSlideOnlyOnce) {
    focus_->pid = 100;
    pdfpc_->set(100, {1, 3, std::nullopt});
    pdfpc_->tellChange();
    EXPECT_EQ(changes_, 1);
    pdfpc_->tellChange();  // nothing new
    EXPECT_EQ(changes_, 1);

    // A program in the background changing its slide is not the focused slide.
    okular_->set(200, {7, 9, std::nullopt});
    okular_->tellChange();
    EXPECT_EQ(changes_, 1);
    EXPECT_EQ(shows_->current(), (Slide{1, 3, std::nullopt}));

    pdfpc_->set(100, {1, 3, "notes came"});
    pdfpc_->tellChange();
    EXPECT_EQ(changes_, 2);

    // The program quits: nothing, told once.
    pdfpc_->forget(100);
    pdfpc_->tellChange();
    EXPECT_EQ(changes_, 3);
    EXPECT_EQ(shows_->current(), std::nullopt);
}

TEST_F(FocusedSlideShowTest, RefreshAsksEveryBindingAndFollowsTheFocus) {
    pdfpc_->set(100, {1, 3, std::nullopt});
    okular_->set(200, {2, 9, std::nullopt});
    focus_->pid = 100;
    shows_->refresh();
    EXPECT_EQ(pdfpc_->refreshes, 1);
    EXPECT_EQ(okular_->refreshes, 1);
    EXPECT_EQ(shows_->current(), (Slide{1, 3, std::nullopt}));
    focus_->pid = 200;
    shows_->refresh();
    EXPECT_EQ(shows_->current(), (Slide{2, 9, std::nullopt}));
    EXPECT_EQ(changes_, 2);
}

TEST_F(FocusedSlideShowTest, TheFocusIsAskedOnlyWhileSomeBindingsProgramRuns) {
    focus_->pid = 100;
    shows_->refresh();
    shows_->update();
    EXPECT_EQ(focus_->questions, 0) << "no program runs: no round trip to the desktop";
    EXPECT_EQ(pdfpc_->refreshes, 1);
    EXPECT_FALSE(shows_->running());
    EXPECT_EQ(changes_, 0);

    // A program starts in the background: running, told, though there is no slide yet.
    okular_->set(200, {2, 4, std::nullopt});
    okular_->tellChange();
    EXPECT_EQ(focus_->questions, 1);
    EXPECT_TRUE(shows_->running());
    EXPECT_EQ(shows_->current(), std::nullopt);
    EXPECT_EQ(changes_, 1);
    focus_->pid = 200;
    shows_->update();
    EXPECT_EQ(shows_->current(), (Slide{2, 4, std::nullopt}));
    EXPECT_EQ(changes_, 2);

    // The program quits: the slide goes, and the focus is left alone again.
    okular_->forget(200);
    okular_->tellChange();
    EXPECT_EQ(shows_->current(), std::nullopt);
    EXPECT_FALSE(shows_->running());
    EXPECT_EQ(changes_, 3);
    shows_->refresh();
    EXPECT_EQ(focus_->questions, 2);
}

TEST(FocusedSlideShow, WithoutAFocusSourceThereIsNeverASlide) {
    int changes = 0;
    FocusedSlideShow shows(nullptr, [&] { ++changes; });
    auto show = std::make_unique<FakeSlideShow>();
    show->set(100, {1, 2, std::nullopt});
    shows.add(std::move(show));
    shows.refresh();
    EXPECT_EQ(shows.current(), std::nullopt);
    EXPECT_EQ(changes, 0);
}

TEST(CleanSlideNotes, KeepsTextAsTextAndDropsWhatIsNot) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", "Thank the hosts", "Thank the hosts"},
        {"markup stays as its characters", "<b>bold</b> & <script>x()</script>",
         "<b>bold</b> & <script>x()</script>"},
        {"line breaks and tabs stay", "one\ntwo\tthree", "one\ntwo\tthree"},
        {"CR LF and CR become LF", "a\r\nb\rc", "a\nb\nc"},
        {"control characters go", std::string("a\x01\x1b[31mb\x7f", 9) + "c", "a[31mbc"},
        {"NUL goes", std::string("a\0b", 3), "ab"},
        {"UTF-8 stays", "Folie 4 – Grüße 🎉", "Folie 4 – Grüße 🎉"},
        {"a stray continuation byte goes", "a\x80z", "az"},
        {"a cut sequence goes", "a\xE2\x82", "a"},
        {"an overlong form goes", "a\xC0\xAFz", "az"},
        {"a surrogate goes", "a\xED\xA0\x80z", "az"},
        {"beyond U+10FFFF goes", "a\xF4\x90\x80\x80z", "az"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cleanSlideNotes(c.in), c.out);
    }
}

TEST(CleanSlideNotes, CutsLongNotesOnACharactersBoundary) {
    // 'x' then two-byte characters: the limit falls inside one, which is left out whole.
    std::string notes = "x";
    for (std::size_t i = 0; i < kMaxSlideNotesBytes; ++i) notes += "é";
    const std::string cleaned = cleanSlideNotes(notes);
    EXPECT_EQ(cleaned.size(), kMaxSlideNotesBytes - 1);
    EXPECT_EQ(cleaned, notes.substr(0, kMaxSlideNotesBytes - 1));
}

}  // namespace
}  // namespace lecternix
