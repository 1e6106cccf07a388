/*
 * Drives the configuration dialog's logic against controls and files held in memory, so that page
 * behaviour can be checked without a window system. FakeDialog joins the dialog state, the fake
 * files and the page on show, and its host callbacks create and destroy pages as the tests change
 * tabs. The callbacks find their fake through a void* context. A page's controls vanish with it,
 * so tests look at controls while the page is open and at state.copy for what was written back.
 * The Configure tests go one level up and check what reaches the caller's settings and a registry
 * redirected to a temporary path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/codec_settings.h"
#include "settings/config_dialog.h"
#include "settings/config_dialog_model.h"
#include "settings/resources/resource.h"

namespace kz9 {
namespace {

// ---- a window system without windows ----------------------------------------------------

struct FakeControl {
    // One record serves all kinds of control; an edit uses the text, a combo or list the items and
    // selection, a slider the range and position.
    std::string text;
    bool checked = false;
    bool enabled = true;
    std::vector<std::string> items;  // combo or list entries
    // -1 means that nothing is selected, as with Windows combo and list boxes.
    int selection = -1;
    int low = 0, high = 0, tickFrequency = 0, position = 0;
};

struct FakePage {
    std::map<int, FakeControl> controls;
    // An identifier not seen before gets a fresh control: enabled, unchecked and empty. A wrong
    // identifier therefore shows up as a default value in an expectation, not as a crash.
    FakeControl& operator[](int id) { return controls[id]; }
};

// The context has to be the FakePage that was handed to FakeControls; the cast cannot check it.
FakeControl& C(void* context, int id) {
    return (*static_cast<FakePage*>(context))[id];
}

// Cuts the text to fit and ends it with a NUL, so a buffer of 8 receives at most 7 characters. The
// buffer must have room for at least one, because size() - 1 is unsigned and would wrap at zero.
void CopyOut(const std::string& s, std::span<char> buffer) {
    const std::size_t n = std::min(s.size(), buffer.size() - 1);
    std::copy_n(s.begin(), n, buffer.begin());
    buffer[n] = '\0';
}

DialogControls FakeControls(FakePage& page) {
    DialogControls c;
    // The page is borrowed, so these callbacks are usable just as long as it exists. FakeDialog
    // makes a new set for each page it creates.
    c.context = &page;
    c.getText = [](void* x, int id, std::span<char> b) { CopyOut(C(x, id).text, b); };
    c.setText = [](void* x, int id, const char* t) { C(x, id).text = t; };
    c.isChecked = [](void* x, int id) { return C(x, id).checked; };
    c.setChecked = [](void* x, int id, bool v) {
        C(x, id).checked = v;
        // Radio buttons of one group exclude each other.
        const std::pair<int, int> groups[] = {{IDC_END_USAGE_CBR, IDC_END_USAGE_VBR},
                                              {IDC_INTERLACED, IDC_PROGRESSIVE}};
        for (auto [a, b] : groups) {
            // Checking one button clears its partner, while unchecking leaves the partner alone. A
            // test that writes the checked field directly bypasses this, so radio buttons are
            // changed through setChecked.
            if (v && id == a) C(x, b).checked = false;
            if (v && id == b) C(x, a).checked = false;
        }
    };
    c.enable = [](void* x, int id, bool v) { C(x, id).enabled = v; };
    c.addComboItem = [](void* x, int id, const char* t) { C(x, id).items.emplace_back(t); };
    c.comboSelection = [](void* x, int id) { return C(x, id).selection; };
    c.setComboSelection = [](void* x, int id, int i) {
        FakeControl& k = C(x, id);
        // An index outside the items clears the selection, so the items have to be added before
        // one of them is selected.
        k.selection = (i >= 0 && i < static_cast<int>(k.items.size())) ? i : -1;
    };
    c.setTrackbar = [](void* x, int id, int lo, int hi, int tick, int pos) {
        FakeControl& k = C(x, id);
        k.low = lo, k.high = hi, k.tickFrequency = tick, k.position = std::clamp(pos, lo, hi);
    };
    c.trackbarPosition = [](void* x, int id) { return C(x, id).position; };
    c.setTrackbarPosition = [](void* x, int id, int pos) {
        FakeControl& k = C(x, id);
        // The range comes from setTrackbar. Until that has run it is 0 to 0, and any position ends
        // up at 0.
        k.position = std::clamp(pos, k.low, k.high);
    };
    c.clearList = [](void* x, int id) {
        C(x, id).items.clear();
        C(x, id).selection = -1;
    };
    c.addListItem = [](void* x, int id, const char* t) {
        auto& items = C(x, id).items;
        // Entries are kept sorted without regard to case, like a sorted list box, so the expected
        // lists are in alphabetical order whatever the order of insertion. upper_bound puts a name
        // equal to an existing one behind it.
        auto less = [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(),
                [](char p, char q) { return std::tolower(p) < std::tolower(q); });
        };
        items.insert(std::upper_bound(items.begin(), items.end(), std::string(t), less), t);
    };
    c.listSelection = [](void* x, int id) { return C(x, id).selection; };
    c.listCount = [](void* x, int id) { return static_cast<int>(C(x, id).items.size()); };
    c.getListItem = [](void* x, int id, int i, std::span<char> b) {
        CopyOut(C(x, id).items.at(static_cast<std::size_t>(i)), b);
    };
    c.deleteListItem = [](void* x, int id, int i) {
        auto& k = C(x, id);
        k.items.erase(k.items.begin() + i);
        // Later entries have moved up by one, so the old index would point at a different name.
        k.selection = -1;
    };
    return c;
}

// Files under Windows-style names, matched case-insensitively like the real file system.
struct FakeFiles {
    // The keys keep the case they were written with; Find does the matching that ignores it.
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::vector<std::string> deleted;
    std::string browseAnswer;  // empty: the box is cancelled
    BrowseRequest lastBrowse{};
    // Copied during the call, because loading the chosen file can replace the root directory
    // afterwards. The browse test expects the earlier one here.
    std::string lastInitialDirectory;
    std::uintptr_t lastOwner = 0;

    static std::string Lower(std::string s) {
        // The cast matters for characters above 127: where char is signed they are negative, and
        // passing those to std::tolower is undefined.
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }
    // Looks at the entries one after the other and returns files.end() when no path matches, so
    // callers compare before they use the result.
    auto Find(const std::string& path) {
        return std::find_if(files.begin(), files.end(),
                            [&](const auto& f) { return Lower(f.first) == Lower(path); });
    }
};

FakeFiles& F(void* context) {
    return *static_cast<FakeFiles*>(context);
}

DialogFiles FakeFileOps(FakeFiles& files) {
    DialogFiles d;
    d.context = &files;
    // Hands over matching names one by one before it returns. The text passed to found is a
    // temporary that ends with that call, so a receiver has to copy what it wants to keep.
    d.findFiles = [](void* x, const char* pattern, void (*found)(void*, const char*), void* ctx) {
        // Only "<dir>\*.kzs" is ever asked for.
        const std::string p = FakeFiles::Lower(pattern);
        // The length is checked first because p.size() - 6 would wrap for a shorter pattern.
        ASSERT_GE(p.size(), 6u);
        ASSERT_EQ(p.substr(p.size() - 6), "\\*.kzs");
        // Removing the 5 characters of "*.kzs" leaves the backslash in place: "c:\presets\*.kzs"
        // becomes "c:\presets\". A directory that merely starts with the same letters then does
        // not match.
        const std::string dir = p.substr(0, p.size() - 5);
        for (const auto& [name, bytes] : F(x).files) {
            const std::string n = FakeFiles::Lower(name);
            // A further backslash behind the directory means a file in a subdirectory, which is
            // left out. The length test asks for at least one character before the extension.
            if (n.rfind(dir, 0) == 0 && n.find('\\', dir.size()) == std::string::npos &&
                n.size() > dir.size() + 4 && n.substr(n.size() - 4) == ".kzs") {
                // Cut from the name in its own case, not from the lowered one. Lowering keeps the
                // length, so the offset fits both, and "C:\presets\other.kzs" is reported as
                // "other.kzs".
                found(ctx, name.substr(dir.size()).c_str());
            }
        }
    };
    d.deleteFile = [](void* x, const char* path) {
        // Recorded before the lookup, so a test can also see an attempt to delete a file that is
        // not there.
        F(x).deleted.emplace_back(path);
        auto it = F(x).Find(path);
        if (it == F(x).files.end()) return false;
        F(x).files.erase(it);
        return true;
    };
    d.readFile = [](void* x, const char* path, std::span<std::uint8_t> buffer) -> std::ptrdiff_t {
        auto it = F(x).Find(path);
        // -1 sets a missing file apart from an empty one, which gives 0.
        if (it == F(x).files.end()) return -1;
        // A file shorter than the buffer returns its own length and leaves the rest of the buffer
        // untouched; the test with a short record depends on this.
        const std::size_t n = std::min(buffer.size(), it->second.size());
        std::copy_n(it->second.begin(), n, buffer.begin());
        return static_cast<std::ptrdiff_t>(n);
    };
    d.writeFile = [](void* x, const char* path, std::span<const std::uint8_t> bytes) {
        auto it = F(x).Find(path);
        // The old entry goes first because its key may differ in case. Writing "A.kzs" over
        // "a.kzs" would otherwise leave two entries for one file.
        if (it != F(x).files.end()) F(x).files.erase(it);
        F(x).files[path].assign(bytes.begin(), bytes.end());
        return true;
    };
    d.browse = [](void* x, std::uintptr_t owner, const BrowseRequest& r, std::span<char> path) {
        FakeFiles& f = F(x);
        f.lastBrowse = r;
        f.lastInitialDirectory = r.initialDirectory;
        f.lastOwner = owner;
        // The request is noted before this point, so it can be inspected after a cancelled box
        // too. On cancel the path buffer is not written.
        if (f.browseAnswer.empty()) return false;
        CopyOut(f.browseAnswer, path);
        return true;
    };
    return d;
}

// The main window: one fake page at a time, created and destroyed as tabs change.
struct FakeDialog {
    ConfigDialogState state;
    FakeFiles files;
    std::unique_ptr<FakePage> page;
    DialogControls controls{};
    int pagesCreated = 0;
    int pagesAlive = 0;
    // Page windows are numbered from here, so they differ from one another and from 0, which the
    // copy holds when no page is on show.
    std::uintptr_t nextWindow = 0x1000;

    // state.files keeps the address of the member files, so a FakeDialog has to stay where it was
    // constructed; a copied one would still work on the first one's files.
    explicit FakeDialog(const CodecSettings& settings) {
        state.copy = settings;
        state.files = FakeFileOps(files);
    }

    DialogPageHost Host() {
        DialogPageHost host;
        host.context = this;
        host.createPage = [](void* x, ConfigDialogState& s, DialogPage p) -> std::uintptr_t {
            auto& self = *static_cast<FakeDialog*>(x);
            // Catches a tab change that creates the next page before it has destroyed the current
            // one.
            EXPECT_EQ(self.pagesAlive, 0) << "a page is created while another exists";
            self.page = std::make_unique<FakePage>();
            // CreatePage fills the controls, so the new page and the callbacks bound to it must be
            // ready first.
            self.controls = FakeControls(*self.page);
            const std::uintptr_t window = self.nextWindow++;
            CreatePage(s, p, self.controls, window);
            ++self.pagesCreated;
            ++self.pagesAlive;
            return window;
        };
        host.destroyPage = [](void* x, ConfigDialogState& s, std::uintptr_t) {
            auto& self = *static_cast<FakeDialog*>(x);
            // The controls must still exist here, since closing a page is when their values go
            // back into state.copy. Resetting the page first would leave the callbacks pointing at
            // freed memory.
            DestroyPage(s, self.controls);
            self.page.reset();
            --self.pagesAlive;
        };
        return host;
    }
    void Open() { OpenFirstPage(state, Host()); }
    void Tab(int index) { SelectPage(state, Host(), index); }
    void End() { CloseCurrentPage(state, Host()); }
    // Needs an open page; after End the pointer is null.
    FakeControl& operator[](int id) { return (*page)[id]; }
    // Types text into an edit and moves the focus away from it.
    void Type(int id, const std::string& text) {
        (*page)[id].text = text;
        // Correction of a typed value hangs on this notification. Tests that assign text without
        // it check what is read back when the page closes.
        PageEditLostFocus(state, controls, id);
    }
    // The last argument is false for a button click; SelectListEntry passes true for a changed
    // list selection.
    void Click(int id) { PageCommand(state, controls, id, false); }
    void SelectListEntry(const std::string& name) {
        FakeControl& list = (*page)[IDC_SETTINGS_FILE_LIST];
        auto it = std::find(list.items.begin(), list.items.end(), name);
        ASSERT_NE(it, list.items.end()) << name;
        // Sets the selection before the notification, as a real list box does, because the handler
        // asks the control which entry is chosen.
        list.selection = static_cast<int>(it - list.items.begin());
        PageCommand(state, controls, IDC_SETTINGS_FILE_LIST, true);
    }
};

// Everything but the root directory keeps its default.
CodecSettings WithRoot(std::string_view root) {
    CodecSettings s;
    SetSettingsString(s.rootDirectory, root);
    return s;
}

std::string Str(const SettingsString& s) {
    return std::string(SettingsStringView(s));
}

// ---- General page -----------------------------------------------------------------------

TEST(ConfigDialogGeneralPage, ShowsTheSettingsAndWritesBackWhatTheUserChanged) {
    // Values are chosen to tell the controls apart: end usage 1 should check VBR and leave CBR
    // clear, and the slider and its edit should both show 4.
    CodecSettings s;
    s.mode = 2;
    s.endUsage = 1;
    s.interlaced = 1;
    s.noiseReduction = 4;
    s.autoKeyframe = 0;
    s.maxKeySpacing = 250;
    FakeDialog d(s);
    d.Open();
    ASSERT_EQ(d.state.page, DialogPage::kGeneral);
    EXPECT_EQ(d[IDC_MODE].items,
              std::vector<std::string>(kEncoderModeLabels.begin(), kEncoderModeLabels.end()));
    EXPECT_EQ(d[IDC_MODE].selection, 2);
    EXPECT_TRUE(d[IDC_END_USAGE_VBR].checked);
    EXPECT_FALSE(d[IDC_END_USAGE_CBR].checked);
    EXPECT_TRUE(d[IDC_INTERLACED].checked);
    EXPECT_FALSE(d[IDC_PROGRESSIVE].checked);
    EXPECT_EQ(d[IDC_NOISE_REDUCTION_SLIDER].low, 0);
    EXPECT_EQ(d[IDC_NOISE_REDUCTION_SLIDER].high, 6);
    EXPECT_EQ(d[IDC_NOISE_REDUCTION_SLIDER].tickFrequency, 1);
    EXPECT_EQ(d[IDC_NOISE_REDUCTION_SLIDER].position, 4);
    EXPECT_EQ(d[IDC_NOISE_REDUCTION].text, "4");
    EXPECT_FALSE(d[IDC_AUTO_KEYFRAME].checked);
    EXPECT_EQ(d[IDC_MAX_KEY_SPACING].text, "250");
    EXPECT_EQ(d.state.copy.pageWindow, 0x1000u) << "the copy names the page on show";

    // These go through setChecked so that the partner button is cleared; the check box below has
    // no partner and can be set directly.
    d.controls.setChecked(d.controls.context, IDC_END_USAGE_CBR, true);
    d.controls.setChecked(d.controls.context, IDC_PROGRESSIVE, true);
    d[IDC_AUTO_KEYFRAME].checked = true;
    d[IDC_MODE].selection = 4;
    // A drag moves the slider first and notifies afterwards. The handler then copies the new
    // position into the edit next to it.
    d[IDC_NOISE_REDUCTION_SLIDER].position = 2;
    PageTrackbarMoved(d.state, d.controls, IDC_NOISE_REDUCTION_SLIDER);
    EXPECT_EQ(d[IDC_NOISE_REDUCTION].text, "2");
    d.Type(IDC_MAX_KEY_SPACING, "30");
    // The mode and the check boxes had no notification of their own; closing the page is what
    // collects them.
    d.End();
    EXPECT_EQ(d.pagesAlive, 0);
    EXPECT_EQ(d.state.copy.mode, 4);
    EXPECT_EQ(d.state.copy.endUsage, 0);
    EXPECT_EQ(d.state.copy.interlaced, 0);
    EXPECT_EQ(d.state.copy.autoKeyframe, 1);
    EXPECT_EQ(d.state.copy.noiseReduction, 2);
    EXPECT_EQ(d.state.copy.maxKeySpacing, 30);
    EXPECT_EQ(d.state.copy.pageWindow, 0u);
}

TEST(ConfigDialogGeneralPage, EditsAreCorrectedWhenLeft) {
    struct Case {
        int id;
        const char* typed;
        const char* shown;
        int slider;  // -1: the slider is not involved
    };
    // For the noise edit, text above the range ends at 6 and empty text at 0, and the slider
    // follows the corrected number. The key spacing has no upper limit among these cases, but a
    // number that turns negative as a signed field falls back to 0.
    const Case cases[] = {
        {IDC_MAX_KEY_SPACING, "77", "77", -1},
        {IDC_MAX_KEY_SPACING, "0", "0", -1},
        // Unsigned text that is negative as a field value, and text that is no number.
        {IDC_MAX_KEY_SPACING, "4294967295", "0", -1},
        {IDC_MAX_KEY_SPACING, "-5", "0", -1},
        {IDC_MAX_KEY_SPACING, "12x", "0", -1},
        {IDC_NOISE_REDUCTION, "3", "3", 3},
        {IDC_NOISE_REDUCTION, "9", "6", 6},
        {IDC_NOISE_REDUCTION, "99999999999", "6", 6},
        {IDC_NOISE_REDUCTION, "", "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " into " + std::to_string(c.id));
        // A new dialog for each case keeps a corrected value from leaking into the next one.
        FakeDialog d(CodecSettings{});
        d.Open();
        d.Type(c.id, c.typed);
        EXPECT_EQ(d[c.id].text, c.shown);
        if (c.slider >= 0) {
            EXPECT_EQ(d[IDC_NOISE_REDUCTION_SLIDER].position, c.slider);
        }
    }
}

// ---- Advanced page ----------------------------------------------------------------------

TEST(ConfigDialogAdvancedPage, NumbersAreClampedToTheirRangeWhenTheEditIsLeft) {
    struct Case {
        int id;
        const char* typed;
        const char* shown;
    };
    // Text that is no number counts as 0 and is then raised to the lower bound, so "junk" becomes
    // 50 for the undershoot. The peak bitrate is not clamped: 4000000000 still fits 32 unsigned
    // bits and stays, while 99999999999 does not and becomes 0.
    const Case cases[] = {
        {IDC_UNDERSHOOT, "200", "100"},
        {IDC_UNDERSHOOT, "20", "50"},
        {IDC_UNDERSHOOT, "75", "75"},
        {IDC_UNDERSHOOT, "junk", "50"},
        {IDC_MIN_QUANTIZER, "64", "63"},
        {IDC_MAX_QUANTIZER, "63", "63"},
        {IDC_TEMPORAL_DOWN_WATERMARK, "101", "100"},
        {IDC_SPATIAL_DOWN_WATERMARK, "0", "0"},
        {IDC_SPATIAL_UP_WATERMARK, "250", "100"},
        {IDC_PREBUFFER, "45", "30"},
        {IDC_OPTIMAL_BUFFER, "31", "30"},
        {IDC_MAX_BUFFER, "99999999999", "30"},
        {IDC_VARIABILITY, "100", "100"},
        {IDC_MIN_SECTION, "150", "100"},
        {IDC_MAX_SECTION, "5000", "1000"},
        {IDC_MAX_SECTION, "50", "100"},
        // "Peak Bitrate ( as % targ)" takes any number.
        {IDC_PEAK_BITRATE, "5000", "5000"},
        {IDC_PEAK_BITRATE, "0", "0"},
        {IDC_PEAK_BITRATE, "4000000000", "4000000000"},
        {IDC_PEAK_BITRATE, "99999999999", "0"},
    };
    CodecSettings s;
    s.mode = 4;  // every control enabled
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " into " + std::to_string(c.id));
        FakeDialog d(s);
        d.Open();
        d.Tab(1);
        d.Type(c.id, c.typed);
        EXPECT_EQ(d[c.id].text, c.shown);
        d.End();
    }
}

TEST(ConfigDialogAdvancedPage, StreamingAndSectionControlsFollowEndUsageAndMode) {
    const int streaming[] = {IDC_PEAK_BITRATE,    IDC_STREAMING_GROUP,      IDC_PEAK_BITRATE_LABEL,
                             IDC_PREBUFFER_LABEL, IDC_OPTIMAL_BUFFER_LABEL, IDC_MAX_BUFFER_LABEL,
                             IDC_PREBUFFER,       IDC_OPTIMAL_BUFFER,       IDC_MAX_BUFFER};
    const int section[] = {IDC_SECTION_GROUP,     IDC_VARIABILITY_LABEL, IDC_MIN_SECTION_LABEL,
                           IDC_MAX_SECTION_LABEL, IDC_VARIABILITY,       IDC_MIN_SECTION,
                           IDC_MAX_SECTION};
    const int alwaysOn[] = {IDC_UNDERSHOOT, IDC_MIN_QUANTIZER, IDC_MAX_QUANTIZER,
                            IDC_ADJUST_QUANTIZER, IDC_SPATIAL_UP_WATERMARK};
    struct Case {
        int endUsage;
        int mode;
        bool streamingEnabled;
        bool sectionEnabled;
    };
    // The two groups depend on different settings: streaming needs end usage 0, and the section
    // group needs mode 4. The row {0, 3} shows that a neighbouring mode is not enough, and {1, 4}
    // that the section group does not care about end usage.
    const Case cases[] = {
        {0, 0, true, false},  {0, 3, true, false}, {0, 4, true, true},
        {1, 1, false, false}, {1, 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("endUsage " + std::to_string(c.endUsage) + " mode " + std::to_string(c.mode));
        CodecSettings s;
        s.endUsage = c.endUsage;
        s.mode = c.mode;
        FakeDialog d(s);
        d.Open();
        d.Tab(1);
        for (int id : streaming) EXPECT_EQ(d[id].enabled, c.streamingEnabled) << id;
        for (int id : section) EXPECT_EQ(d[id].enabled, c.sectionEnabled) << id;
        for (int id : alwaysOn) EXPECT_TRUE(d[id].enabled) << id;
        d.End();
    }
}

// The numbers are all different, so two fields swapped on the way to or from the page would be
// noticed.
TEST(ConfigDialogAdvancedPage, ShowsEveryFieldAndReadsBackDisabledControlsToo) {
    CodecSettings s;
    s.endUsage = 1;  // streaming controls disabled
    s.mode = 0;      // section controls disabled
    s.undershootPercent = 60;
    s.fixedQuantizer = 1;
    s.minQuantizer = 7;
    s.maxQuantizer = 50;
    s.temporalResampling = 1;
    s.temporalDownWatermark = 11;
    s.spatialResampling = 0;
    s.spatialDownWatermark = 22;
    s.spatialUpWatermark = 33;
    s.peakBitratePercent = 180;
    s.prebufferSeconds = 3;
    s.optimalBufferSeconds = 9;
    s.maxBufferSeconds = 12;
    s.variability = 44;
    s.minSectionPercent = 55;
    s.maxSectionPercent = 666;
    FakeDialog d(s);
    d.Open();
    d.Tab(1);
    const std::pair<int, const char*> shown[] = {
        {IDC_UNDERSHOOT, "60"},
        {IDC_MIN_QUANTIZER, "7"},
        {IDC_MAX_QUANTIZER, "50"},
        {IDC_TEMPORAL_DOWN_WATERMARK, "11"},
        {IDC_SPATIAL_DOWN_WATERMARK, "22"},
        {IDC_SPATIAL_UP_WATERMARK, "33"},
        {IDC_PEAK_BITRATE, "180"},
        {IDC_PREBUFFER, "3"},
        {IDC_OPTIMAL_BUFFER, "9"},
        {IDC_MAX_BUFFER, "12"},
        {IDC_VARIABILITY, "44"},
        {IDC_MIN_SECTION, "55"},
        {IDC_MAX_SECTION, "666"},
    };
    for (auto [id, text] : shown) EXPECT_EQ(d[id].text, text) << id;
    // The check box is the inverse of the field: fixedQuantizer 1 shows as unchecked, and checking
    // the box below stores 0.
    EXPECT_FALSE(d[IDC_ADJUST_QUANTIZER].checked) << "checked only when the quantizer adapts";
    EXPECT_TRUE(d[IDC_TEMPORAL_RESAMPLING].checked);
    EXPECT_FALSE(d[IDC_SPATIAL_RESAMPLING].checked);

    d[IDC_ADJUST_QUANTIZER].checked = true;
    d[IDC_SPATIAL_RESAMPLING].checked = true;
    d[IDC_TEMPORAL_RESAMPLING].checked = false;
    d[IDC_PREBUFFER].text = "8";      // disabled, still read back
    d[IDC_MAX_SECTION].text = "900";  // disabled, still read back
    d[IDC_UNDERSHOOT].text = "95";
    // Leaving the tab reads the page back. No edit has lost the focus before, so this covers text
    // that was typed last and not corrected yet.
    d.Tab(0);
    EXPECT_EQ(d.state.copy.fixedQuantizer, 0);
    EXPECT_EQ(d.state.copy.spatialResampling, 1);
    EXPECT_EQ(d.state.copy.temporalResampling, 0);
    EXPECT_EQ(d.state.copy.prebufferSeconds, 8);
    EXPECT_EQ(d.state.copy.maxSectionPercent, 900);
    EXPECT_EQ(d.state.copy.undershootPercent, 95);
    // Not touched by the test; it has gone from number to text and back unchanged, through a
    // control that is disabled.
    EXPECT_EQ(d.state.copy.variability, 44);
    EXPECT_EQ(d.state.copy.peakBitratePercent, 180);
}

TEST(ConfigDialogMainWindow, ChangesOnOnePageShowTheNextTimeAnotherIsOpened) {
    FakeDialog d(CodecSettings{});
    d.Open();
    d.Tab(1);
    // Starting point for the comparison below: with the defaults, streaming is enabled and the
    // section group is not.
    EXPECT_TRUE(d[IDC_PREBUFFER].enabled);
    EXPECT_FALSE(d[IDC_VARIABILITY].enabled);
    d.Tab(0);
    d.controls.setChecked(d.controls.context, IDC_END_USAGE_VBR, true);
    d[IDC_MODE].selection = 4;
    d.Tab(1);
    EXPECT_FALSE(d[IDC_PREBUFFER].enabled) << "VBR disables the streaming parameters";
    EXPECT_TRUE(d[IDC_VARIABILITY].enabled) << "the second pass enables the section datarate";
    d.Tab(7);  // no such tab: the page on show stays
    EXPECT_EQ(d.state.page, DialogPage::kAdvanced);
    EXPECT_EQ(d.pagesAlive, 1);
    d.Tab(2);
    d.End();
    // General, Advanced, General, Advanced and Settings; the request for tab 7 creates nothing.
    EXPECT_EQ(d.pagesCreated, 5);
    EXPECT_EQ(d.pagesAlive, 0);
    d.End();  // ending twice destroys nothing more
    EXPECT_EQ(d.pagesAlive, 0);
}

// ---- Settings page ----------------------------------------------------------------------

std::vector<std::uint8_t> RecordOf(const CodecSettings& s) {
    // The whole record as a file would hold it, in a vector so that a test can shorten it.
    const SettingsRecordBytes b = SerializeSettings(s);
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

TEST(ConfigDialogSettingsPage, SavesUnderTheRootDirectoryAndListsTheFile) {
    FakeDialog d(WithRoot("C:\\presets"));
    // Of these three files just the first should be listed: the second has another extension and
    // the third lies in another directory.
    d.files.files["C:\\presets\\other.kzs"] = RecordOf(CodecSettings{});
    d.files.files["C:\\presets\\notes.txt"] = {1, 2, 3};
    d.files.files["C:\\elsewhere\\far.kzs"] = RecordOf(CodecSettings{});
    d.state.copy.mode = 3;
    d.Open();
    d.Tab(2);
    EXPECT_EQ(d[IDC_SETTINGS_FILE_LIST].items, std::vector<std::string>{"other"});
    EXPECT_EQ(d[IDC_FIRST_PASS_FILE].text, "firstpass.fpf");
    // No focus change follows, so Save has to take both names from the edits itself.
    d[IDC_SETTINGS_FILE].text = "clip";
    d[IDC_FIRST_PASS_FILE].text = "D:\\work\\clip.fpf";
    d.Click(IDC_SAVE_SETTINGS);
    auto it = d.files.files.find("C:\\presets\\clip.kzs");
    ASSERT_NE(it, d.files.files.end());
    ASSERT_EQ(it->second.size(), kSettingsRecordSize);
    CodecSettings saved;
    DeserializeSettings(it->second, saved);
    EXPECT_EQ(saved.mode, 3);
    // The record holds the full path, not the short name that was typed: root, backslash, "clip"
    // and ".kzs" joined.
    EXPECT_EQ(Str(saved.settingsFile), "C:\\presets\\clip.kzs");
    EXPECT_EQ(Str(saved.firstPassFile), "D:\\work\\clip.fpf");
    EXPECT_EQ(d[IDC_SETTINGS_FILE_LIST].items, (std::vector<std::string>{"clip", "other"}));

    // A name with its own drive and extension is taken as it stands.
    d[IDC_SETTINGS_FILE].text = "E:\\x\\y.set";
    d.Click(IDC_SAVE_SETTINGS);
    EXPECT_EQ(d.files.files.count("E:\\x\\y.set"), 1u);
}

TEST(ConfigDialogSettingsPage, ShowsTheSettingsFileShortenedAndRebuildsItWhenLeft) {
    struct Case {
        const char* root;
        const char* stored;
        const char* shown;
        const char* rebuilt;
    };
    // Showing a path drops the root from its front and a final .kzs; leaving the page puts them
    // back. "C:\presets\clip.kzs" becomes "\clip", and since the backslash was kept, plain joining
    // gives the same path again. A path with its own drive is not joined to the root, and an
    // extension other than .kzs stays.
    const Case cases[] = {
        {"C:\\presets", "C:\\presets\\clip.kzs", "\\clip", "C:\\presets\\clip.kzs"},
        {"C:\\presets", "D:\\other\\a.kzs", "D:\\other\\a", "D:\\other\\a.kzs"},
        {"C:\\presets", "D:\\other\\a.cfg", "D:\\other\\a.cfg", "D:\\other\\a.cfg"},
        {"", "", "", ".kzs"},
        // The typed name is joined to the root without a separator.
        {"C:\\presets", "clip", "clip", "C:\\presetsclip.kzs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        CodecSettings s = WithRoot(c.root);
        SetSettingsString(s.settingsFile, c.stored);
        FakeDialog d(s);
        d.Open();
        d.Tab(2);
        EXPECT_EQ(d[IDC_SETTINGS_FILE].text, c.shown);
        // While the page is open settingsFile is therefore not a full path; code that needs one
        // has to rebuild it.
        EXPECT_EQ(Str(d.state.copy.settingsFile), c.shown) << "the copy itself is shortened";
        d.End();
        EXPECT_EQ(Str(d.state.copy.settingsFile), c.rebuilt);
    }
}

TEST(ConfigDialogSettingsPage, ListSelectionLoadsTheFileButKeepsTheRootDirectory) {
    CodecSettings stored = WithRoot("Z:\\from-file");
    stored.mode = 4;
    stored.dataRate = 1234;
    // A window number from some earlier session, which must not replace that of the page now on
    // show.
    stored.pageWindow = 0xDEAD;
    FakeDialog d(WithRoot("C:\\presets"));
    d.files.files["C:\\presets\\fast.kzs"] = RecordOf(stored);
    d.Open();
    d.Tab(2);
    const std::uint32_t pageWindow = d.state.copy.pageWindow;
    d.SelectListEntry("fast");
    EXPECT_EQ(d[IDC_SETTINGS_FILE].text, "fast");
    EXPECT_EQ(d.state.copy.dataRate, 1234);
    EXPECT_EQ(d.state.copy.mode, 4);
    // The list shows the files of the current root, so a root stored in one of them is ignored
    // here. Browse, tested next, does the opposite and takes it over.
    EXPECT_EQ(Str(d.state.copy.rootDirectory), "C:\\presets");
    EXPECT_EQ(d.state.copy.pageWindow, pageWindow);
    d.Tab(0);
    EXPECT_EQ(d[IDC_MODE].selection, 4) << "pages created later show the loaded values";
}

TEST(ConfigDialogSettingsPage, BrowseLoadsTheFileWithItsOwnRootDirectory) {
    CodecSettings stored = WithRoot("Z:\\from-file");
    SetSettingsString(stored.settingsFile, "Z:\\from-file\\picked.kzs");
    stored.maxKeySpacing = 33;
    FakeDialog d(WithRoot("C:\\presets"));
    d.files.files["Z:\\from-file\\picked.kzs"] = RecordOf(stored);
    d.files.browseAnswer = "Z:\\from-file\\picked.kzs";
    d.Open();
    d.Tab(2);
    d.Click(IDC_BROWSE_SETTINGS_FILE);
    EXPECT_STREQ(d.files.lastBrowse.filterName, "KZ Setting Files");
    EXPECT_STREQ(d.files.lastBrowse.pattern, "*.kzs");
    EXPECT_STREQ(d.files.lastBrowse.defaultExtension, "kzs");
    EXPECT_EQ(d.files.lastInitialDirectory, "C:\\presets");
    EXPECT_EQ(d.files.lastOwner, d.state.pageWindow) << "the page owns the box";
    EXPECT_EQ(d.state.copy.maxKeySpacing, 33);
    EXPECT_EQ(Str(d.state.copy.rootDirectory), "Z:\\from-file");
    EXPECT_NE(d.state.copy.pageWindow, 0u);
    // Shortened against the root that came with the file: without "Z:\from-file" and ".kzs" the
    // path leaves "\picked".
    EXPECT_EQ(d[IDC_SETTINGS_FILE].text, "\\picked");

    // A cancelled box changes nothing.
    d.files.browseAnswer.clear();
    d[IDC_SETTINGS_FILE].text = "typed";
    d.Click(IDC_BROWSE_SETTINGS_FILE);
    EXPECT_EQ(d[IDC_SETTINGS_FILE].text, "typed");
    EXPECT_EQ(Str(d.state.copy.rootDirectory), "Z:\\from-file");
}

TEST(ConfigDialogSettingsPage, FirstPassBrowseTakesThePathAsChosen) {
    FakeDialog d(WithRoot("C:\\presets"));
    d.files.browseAnswer = "D:\\passes\\run1.kzf";
    d.Open();
    d.Tab(2);
    d.Click(IDC_BROWSE_FIRST_PASS_FILE);
    EXPECT_STREQ(d.files.lastBrowse.filterName, "KZ First Pass ");
    EXPECT_STREQ(d.files.lastBrowse.pattern, "*.kzf");
    EXPECT_STREQ(d.files.lastBrowse.defaultExtension, "kzs");
    EXPECT_EQ(d[IDC_FIRST_PASS_FILE].text, "D:\\passes\\run1.kzf");
    // Stored at once, before the page is closed, and without the shortening that the settings file
    // goes through.
    EXPECT_EQ(Str(d.state.copy.firstPassFile), "D:\\passes\\run1.kzf");
    d.End();
    EXPECT_EQ(Str(d.state.copy.firstPassFile), "D:\\passes\\run1.kzf");
}

TEST(ConfigDialogSettingsPage, ShortOrMissingFilesLoadWhatIsThere) {
    CodecSettings stored;
    stored.frameSize = 0x01400F0;
    stored.dataRate = 777;
    stored.keySpacing = 55;
    std::vector<std::uint8_t> bytes = RecordOf(stored);
    bytes.resize(8);  // frameSize and dataRate only
    FakeDialog d(WithRoot("C:\\presets"));
    d.files.files["C:\\presets\\short.kzs"] = bytes;
    // Present while the page is created, so that the list contains an entry for it.
    d.files.files["C:\\presets\\gone.kzs"] = bytes;
    d.Open();
    d.Tab(2);
    d.files.files.erase("C:\\presets\\gone.kzs");  // vanishes after the list was filled
    const CodecSettings before = d.state.copy;
    d.SelectListEntry("gone");
    EXPECT_EQ(d.state.copy.dataRate, before.dataRate) << "nothing is loaded";
    d.SelectListEntry("short");
    EXPECT_EQ(d.state.copy.frameSize, 0x01400F0);
    EXPECT_EQ(d.state.copy.dataRate, 777);
    // The 55 of the stored record lay beyond the 8 bytes kept, so this field holds its earlier
    // value. A short file overwrites the fields it covers and leaves the others as they were.
    EXPECT_EQ(d.state.copy.keySpacing, before.keySpacing);
    EXPECT_EQ(d.state.copy.maxQuantizer, before.maxQuantizer);
}

TEST(ConfigDialogSettingsPage, DeleteRemovesTheSelectedEntryAndItsFile) {
    FakeDialog d(WithRoot("C:\\presets"));
    d.files.files["C:\\presets\\a.kzs"] = RecordOf(CodecSettings{});
    d.files.files["C:\\presets\\b.kzs"] = RecordOf(CodecSettings{});
    d.Open();
    d.Tab(2);
    d.SelectListEntry("b");
    d.Click(IDC_DELETE_SETTINGS);
    EXPECT_EQ(d[IDC_SETTINGS_FILE_LIST].items, std::vector<std::string>{"a"});
    EXPECT_EQ(d.files.files.count("C:\\presets\\b.kzs"), 0u);
    EXPECT_EQ(d.files.files.count("C:\\presets\\a.kzs"), 1u);

    // After a save, Delete takes the file just saved.
    d[IDC_SETTINGS_FILE].text = "c";
    d.Click(IDC_SAVE_SETTINGS);
    ASSERT_EQ(d.files.files.count("C:\\presets\\c.kzs"), 1u);
    // No entry has been selected since the save, so the target has to come from the saved name.
    d.Click(IDC_DELETE_SETTINGS);
    EXPECT_EQ(d.files.files.count("C:\\presets\\c.kzs"), 0u);
}

TEST(ConfigDialogSettingsPage, DeleteAfterCreationTargetsTheSettingsFileNotTheDriveRoot) {
    CodecSettings s = WithRoot("C:\\presets");
    SetSettingsString(s.settingsFile, "C:\\presets\\keep.kzs");
    FakeDialog d(s);
    d.files.files["C:\\presets\\keep.kzs"] = RecordOf(CodecSettings{});
    d.Open();
    d.Tab(2);
    ASSERT_EQ(d[IDC_SETTINGS_FILE].text, "\\keep");
    // Set directly, without the notification that would load the file. The page still shows
    // "\keep", which taken literally would name a file in the root of the current drive.
    d[IDC_SETTINGS_FILE_LIST].selection = 0;
    d.Click(IDC_DELETE_SETTINGS);
    // Exactly one attempt, and with the full path; a wrong first try would be recorded as well.
    ASSERT_EQ(d.files.deleted.size(), 1u);
    EXPECT_EQ(d.files.deleted[0], "C:\\presets\\keep.kzs");
    EXPECT_TRUE(d[IDC_SETTINGS_FILE_LIST].items.empty());
}

// ---- Configure --------------------------------------------------------------------------

class ConfigureSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("KZ9_TEST_TMP");
        dir_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "config_dialog";
        std::filesystem::create_directories(dir_);
        registry_ = (dir_ / "registry").string();
        // An earlier run that was cut short may have left its values behind.
        std::filesystem::remove(registry_);
        // Copied into a string because the pointer from getenv may not survive the setenv call
        // that follows.
        if (const char* previous = std::getenv("KZ9_REGISTRY")) previous_ = previous;
        ::setenv("KZ9_REGISTRY", registry_.c_str(), 1);
    }
    void TearDown() override {
        // A variable that was not set before is removed again, not left behind as an empty one;
        // the optional keeps the two cases apart.
        if (previous_.has_value()) {
            ::setenv("KZ9_REGISTRY", previous_->c_str(), 1);
        } else {
            ::unsetenv("KZ9_REGISTRY");
        }
        std::filesystem::remove(registry_);
    }
    std::filesystem::path dir_;
    std::string registry_;
    std::optional<std::string> previous_;
};

// Passed as the context of the dialog callback: outcome tells it what to answer, and rootSeen
// brings back the root directory it was given.
struct Script {
    DialogOutcome outcome;
    std::string rootSeen;
};

// Takes the place of the window in ConfigureSettings. It edits the mode through a FakeDialog of
// its own and hands the changed copy back for either outcome, so on Cancel it is up to
// ConfigureSettings to drop it.
DialogOutcome ChangeModeAndEnd(void* context, ConfigDialogState& state) {
    auto& script = *static_cast<Script*>(context);
    script.rootSeen = Str(state.copy.rootDirectory);
    FakeDialog d(state.copy);
    d.Open();
    d[IDC_MODE].selection = 0;
    d.End();
    // Taken after End, because the selected mode reaches the copy when the page closes.
    state.copy = d.state.copy;
    return script.outcome;
}

TEST_F(ConfigureSettingsTest, OkStoresTheCopyAndCancelLeavesEverythingAlone) {
    for (DialogOutcome outcome : {DialogOutcome::kCancel, DialogOutcome::kOk}) {
        SCOPED_TRACE(static_cast<int>(outcome));
        // Both rounds start without stored values; otherwise the failed read expected after Cancel
        // could be upset by a value left from another round.
        std::filesystem::remove(registry_);
        CodecSettings settings;
        // A value that the instance's root should replace on OK, and that should still be there
        // after Cancel.
        SetSettingsString(settings.rootDirectory, "stale");
        const CodecSettings before = settings;
        Script script{outcome, {}};
        FakeFiles files;
        const DialogOutcome result = ConfigureSettings(
            settings, "C:\\root", kRegistryKeyKZ91, FakeFileOps(files), ChangeModeAndEnd, &script);
        EXPECT_EQ(result, outcome);
        EXPECT_EQ(script.rootSeen, "C:\\root") << "the copy carries the instance's root";
        SettingsRecordBytes stored{};
        const RegistryReadStatus read = ReadRegistryValue(kRegistryKeyKZ91, kValueSettings, stored);
        if (outcome == DialogOutcome::kCancel) {
            // Comparing the serialized records covers the settings in one go, including the root
            // that was set to "stale".
            EXPECT_EQ(SerializeSettings(settings), SerializeSettings(before));
            EXPECT_NE(read, RegistryReadStatus::kOk) << "Cancel writes nothing";
        } else {
            EXPECT_EQ(settings.mode, 0);
            EXPECT_EQ(Str(settings.rootDirectory), "C:\\root");
            ASSERT_EQ(read, RegistryReadStatus::kOk);
            EXPECT_EQ(stored, SerializeSettings(settings));
            SettingsRecordBytes other{};
            EXPECT_NE(ReadRegistryValue(kRegistryKeyKZ90, kValueSettings, other),
                      RegistryReadStatus::kOk)
                << "only the instance's own key is written";
        }
    }
}

// The result has to be Cancel, not OK, so that a caller does not take the settings for confirmed;
// they come back unchanged.
TEST_F(ConfigureSettingsTest, WithoutAWindowSystemTheDialogEndsAsCancel) {
    CodecSettings settings;
    settings.mode = 3;
    const CodecSettings before = settings;
    EXPECT_EQ(RunConfigurationDialog(nullptr, settings, "C:\\root", kRegistryKeyKZ90),
              DialogOutcome::kCancel);
    EXPECT_EQ(SerializeSettings(settings), SerializeSettings(before));
}

// ---- helpers ----------------------------------------------------------------------------

TEST(ConfigDialogText, UnsignedDecimalNumbers) {
    // Blanks around a number are accepted, but a sign, inner blanks or other characters make the
    // result 0. 4294967296 is still exact, so values just past 32 bits are not wrapped, and a very
    // long number stops at 2 to the 40th. That is large enough for a range check to treat it as
    // too high.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"0", 0},
        {"42", 42},
        {" 42 ", 42},
        {"", 0},
        {"-1", 0},
        {"+1", 0},
        {"1 2", 0},
        {"0x10", 0},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967296u},
        {"999999999999999999999999", 1ull << 40},
    };
    for (auto [text, value] : cases) EXPECT_EQ(ParseUnsignedDecimal(text), value) << text;
}

TEST(ConfigDialogText, VersionHeaderText) {
    std::array<char, 128> out{};
    FormatVersionText("KZ9 Video Codec", "1.0.0", "Copyright", out);
    EXPECT_STREQ(out.data(), "KZ9 Video Codec  version 1.0.0\r\nCopyright");
    FormatVersionText("", "", "", out);
    EXPECT_STREQ(out.data(), "") << "no version record, no header text";
    // With 8 bytes there is room for 7 characters and the NUL, so the text ends inside the product
    // name.
    std::array<char, 8> small{};
    FormatVersionText("KZ9 Video Codec", "1.0.0", "", small);
    EXPECT_STREQ(small.data(), "KZ9 Vid");
}

}  // namespace
}  // namespace kz9
