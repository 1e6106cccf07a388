// The dialog templates as the resource script declares them: names, captions, fonts, and the
// controls' identifiers and labels in their order (which is also the keyboard order).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/config_dialog_model.h"

namespace kz9 {
namespace {

// KZ9_SOURCE_DIR comes from the build as a string. File names are appended to this constant
// directly, so the trailing slash has to stay.
const std::string kResources = std::string(KZ9_SOURCE_DIR) + "/src/vfw/settings/resources/";

// A file that cannot be opened gives an empty string and no error, so a missing script shows up
// later as FindTemplate finding nothing. Binary mode keeps the carriage returns of Windows line
// ends; Trim takes them off.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r");
    // Without this return, a blank line would reach substr with npos as its start, which throws.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Splits at commas outside quotes.
std::vector<std::string> Fields(const std::string& text) {
    // Starting with one empty field keeps out.back() valid from the first character on, and gives
    // even an empty text one field.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char ch : text) {
        // The quotes stay in the field, because FindTemplate uses them to tell a label from an
        // identifier. A doubled quote inside a string flips the flag twice, so commas after it
        // still count as quoted.
        if (ch == '"') quoted = !quoted;
        if (ch == ',' && !quoted) {
            out.emplace_back();
        } else {
            out.back().push_back(ch);
        }
    }
    for (std::string& f : out) f = Trim(f);
    return out;
}

// Builds a table from name to number out of the #define lines in resource.h. The three seeded
// names resolve even if the header does not define them; a definition found there replaces the
// seed.
std::map<std::string, int> Identifiers() {
    std::map<std::string, int> ids = {{"IDOK", 1}, {"IDCANCEL", 2}, {"IDC_STATIC", -1}};
    std::istringstream in(ReadFile(kResources + "resource.h"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string define, name, value;
        words >> define >> name >> value;
        // rfind with position 0 is a prefix test. It passes over blank lines and macros of other
        // names, which may have no number and would make std::stoi throw.
        if (define != "#define" || name.rfind("ID", 0) != 0) continue;
        // std::stoi accepts a sign but throws on a parenthesis.
        if (value == "(-1)") value = "-1";
        ids[name] = std::stoi(value);
    }
    return ids;
}

struct Control {
    std::string text;  // the label, or the bitmap's resource number
    // -1 is also the number of IDC_STATIC, so several controls of one template may carry it.
    int id = -1;
};

struct Template {
    std::string caption;
    std::string font;
    int width = 0, height = 0;
    std::vector<Control> controls;
};

// Scans the script in three stages: lines are skipped until the named header, statements up to
// BEGIN supply the caption and font, and lines up to END become controls in script order. An
// absent header or a missing END gives nullopt. Both files are read afresh on each call, so
// nothing carries over between lookups.
std::optional<Template> FindTemplate(const std::string& name) {
    const std::map<std::string, int> ids = Identifiers();
    // Names are looked up first, and anything else must be a number. An identifier that resource.h
    // does not define makes std::stoi throw, which fails the test.
    auto resolve = [&](const std::string& token) {
        if (auto it = ids.find(token); it != ids.end()) return it->second;
        return std::stoi(token);
    };
    // Removes just the outer quotes and leaves the blanks inside them alone, so a label such as
    // "Mode " keeps its trailing space for the exact comparison.
    auto unquote = [](const std::string& s) {
        return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
    };
    std::istringstream in(ReadFile(kResources + "kz9vfw.rc"));
    std::string line;
    bool inside = false, body = false;
    Template t;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (!inside) {
            if (line.rfind(name + " DIALOGEX", 0) == 0) {
                inside = true;
                // The 9 is the length of " DIALOGEX". For MAIN the rest begins at 4 + 9 = 13 and
                // holds x, y, width and height, which makes the size fields 2 and 3.
                const auto f = Fields(line.substr(name.size() + 9));
                t.width = std::stoi(f.at(2));
                t.height = std::stoi(f.at(3));
            }
            continue;
        }
        if (line == "BEGIN") {
            body = true;
        } else if (line == "END") {
            return t;
        } else if (!body && line.rfind("CAPTION", 0) == 0) {
            t.caption = unquote(Trim(line.substr(7)));
        } else if (!body && line.rfind("FONT", 0) == 0) {
            // Kept as written, with the point size and inner quotes, hence the expected 8, "MS
            // Sans Serif".
            t.font = Trim(line.substr(4));
        } else if (body && !line.empty()) {
            const auto space = line.find_first_of(" \t");
            const std::string keyword = line.substr(0, space);
            const auto f = Fields(line.substr(space));
            Control c;
            // Statements come in two shapes: text first and identifier second, or, for controls
            // without a label, identifier first. CONTROL has the first shape even when its text is
            // unquoted. That text is then resolved to a number and stored as digits, which is how
            // the main window test can look for "165".
            const bool labelled = f.at(0).front() == '"' || keyword == "CONTROL";
            if (labelled) {
                c.text =
                    f.at(0).front() == '"' ? unquote(f.at(0)) : std::to_string(resolve(f.at(0)));
                c.id = resolve(f.at(1));
            } else {
                c.id = resolve(f.at(0));
            }
            t.controls.push_back(c);
        }
    }
    return std::nullopt;
}

// An expected control: an identifier (or -1 for any), and a label (or none to skip it).
struct Expected {
    int id;
    const char* text;
};

// Walks the template once. Controls lying between two expected ones are passed over, but the walk
// does not go back, so a control that stands before its expected place is reported as missing.
void ExpectInOrder(const Template& t, std::initializer_list<Expected> expected) {
    std::size_t next = 0;
    for (const Expected& e : expected) {
        bool found = false;
        // The increment also runs after a match, so the next expectation starts behind the matched
        // control and one control cannot satisfy two entries.
        for (; next < t.controls.size() && !found; ++next) {
            const Control& c = t.controls[next];
            found = (e.id == -1 || c.id == e.id) && (e.text == nullptr || c.text == e.text);
        }
        if (!found) {
            // All controls are used up by now, so the remaining entries would fail too; one report
            // is enough.
            ADD_FAILURE() << "control " << e.id << " \"" << (e.text ? e.text : "")
                          << "\" missing or out of order";
            return;
        }
    }
}

TEST(ConfigDialogResources, MainWindowTemplate) {
    const auto t = FindTemplate("MAIN");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->caption, "KZ9 Configuration Window");
    EXPECT_EQ(t->font, "8, \"MS Sans Serif\"");
    EXPECT_EQ(t->width, 283);
    EXPECT_EQ(t->height, 249);
    ExpectInOrder(*t, {{-1, "165"},
                       {1108, "KZ9 Codec"},
                       {1109, nullptr},
                       {-1, "166"},
                       {1091, nullptr},
                       {1, "&OK"},
                       {2, "&Cancel"}});
}

TEST(ConfigDialogResources, PageTemplates) {
    for (const char* name : kDialogPageTemplates) {
        SCOPED_TRACE(name);
        const auto t = FindTemplate(name);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->font, "8, \"MS Sans Serif\"");
    }
    ExpectInOrder(*FindTemplate("GENERAL"), {{-1, "Mode "},
                                             {1084, nullptr},
                                             {-1, "End Usage"},
                                             {1087, "Stream From A Server (CBR)"},
                                             {1088, "Local File Playback (VBR)"},
                                             {-1, "  Material  "},
                                             {1095, "Interlaced"},
                                             {1096, "Progressive"},
                                             {-1, " Noise Reduction "},
                                             {-1, "Off"},
                                             {1093, nullptr},
                                             {-1, "Extreme"},
                                             {1094, nullptr},
                                             {1046, "Auto Keyframe"},
                                             {-1, "Max Frames Btw Keys"},
                                             {1089, nullptr}});
    ExpectInOrder(*FindTemplate("ADVANCED"), {{-1, "  Datarate Control  "},
                                              {-1, "Undershoot (% target)"},
                                              {1005, nullptr},
                                              {1049, "Adjust Quantizer"},
                                              {-1, "Minimum"},
                                              {1099, nullptr},
                                              {-1, "Maximum "},
                                              {1018, nullptr},
                                              {1047, "Temporal Resampling"},
                                              {-1, "Down Watermark%"},
                                              {1013, nullptr},
                                              {1048, "Spatial Resampling"},
                                              {-1, "Down Watermark %"},
                                              {1012, nullptr},
                                              {-1, "Up Watermark %"},
                                              {1011, nullptr},
                                              {1115, " Streaming Parameters"},
                                              {1116, "Peak Bitrate ( as % targ)"},
                                              {1020, nullptr},
                                              {1117, "Prebuffer (secs)"},
                                              {1014, nullptr},
                                              {1118, "Optimal Buffer (secs)"},
                                              {1015, nullptr},
                                              {1119, "Max Buffer (secs)"},
                                              {1016, nullptr},
                                              {1122, "Two Pass Section Datarate "},
                                              {1056, "Variability"},
                                              {1098, nullptr},
                                              {1120, "Min Section ( as % targ)"},
                                              {1017, nullptr},
                                              {1121, "Max Section (as % targ)"},
                                              {1019, nullptr}});
    ExpectInOrder(*FindTemplate("SETTINGS"), {{-1, "Settings File "},
                                              {1111, nullptr},
                                              {1103, "..."},
                                              {1113, nullptr},
                                              {1100, "&Save"},
                                              {1101, "&Delete"},
                                              {-1, "First Pass File"},
                                              {1021, nullptr},
                                              {1102, "..."}});
}

TEST(ConfigDialogResources, EveryIdentifierIsUsedOnce) {
    // The counts run across all four templates, so a number shared by two pages fails just like
    // one repeated within a page.
    std::map<int, int> uses;
    for (const char* name : {"MAIN", "GENERAL", "ADVANCED", "SETTINGS"}) {
        const auto t = FindTemplate(name);
        ASSERT_TRUE(t.has_value()) << name;
        for (const Control& c : t->controls) {
            if (c.id != -1) ++uses[c.id];
        }
    }
    for (auto [id, count] : uses) EXPECT_EQ(count, 1) << "identifier " << id;
    // Main window 5, General 9, Advanced 25 (with the labels and groups it disables),
    // Settings 7.
    EXPECT_EQ(uses.size(), 46u);
}

}  // namespace
}  // namespace kz9
