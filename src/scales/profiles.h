// Scale profiles: a named scaleConfig for one indicator model, with
// patterns that recognise the model from its Modbus device identification.
// Staff add them as ".kvscale" files, kept in the data folder's "profiles"
// folder under their key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "scales/scale.h"

namespace kelvarn {

inline constexpr std::string_view profileFormat = "kelvarn-scale-profile";
inline constexpr std::string_view profileExtension = ".kvscale";
// The most of a profile file that is read, when adding it or from the
// profile folder.
inline constexpr size_t maxProfileFileBytes = 65536;
// A valid key: 2-64 characters, lower-case letters, digits and dashes, not
// starting with a dash. Also the stored file's name stem.
inline constexpr std::string_view profileKeyPattern = "^[a-z0-9][a-z0-9-]{1,63}$";

struct profileDef {
    // Device-recognition patterns; an empty one matches anything.
    struct matchBlock {
        std::string Vendor;
        std::string Product;

        template <class F>
        void fields(F& f) {
            f("vendor", Vendor, omitEmpty);
            f("product", Product, omitEmpty);
        }
    };

    std::string Format;  // profileFormat or empty
    std::string Key;
    std::string Name;
    // Descriptive only: carried unchanged to the back end.
    std::string Manufacturer;
    std::string Model;
    std::string ScaleType;
    std::string Note;
    matchBlock Match;
    scaleConfig Config;
    std::int64_t Version = 0;

    // True when the device identified itself and the profile has at least
    // one pattern, and every pattern it has fits (letter case ignored). A
    // pattern that does not compile fits nothing.
    bool matchesDevice(std::string_view vendor, std::string_view product) const;

    template <class F>
    void fields(F& f) {
        f("format", Format, omitEmpty);
        f("key", Key);
        f("name", Name);
        f("manufacturer", Manufacturer, omitEmpty);
        f("model", Model, omitEmpty);
        f("scale_type", ScaleType, omitEmpty);
        f("note", Note, omitEmpty);
        f("match", Match);
        f("config", Config);
        f("version", Version, omitEmpty);
    }
};

// True when key (already normalised) is a valid profile key.
bool validProfileKey(std::string_view key);

// The profile in a file's bytes, its key normalised (trimmed, lower case)
// and its name defaulted to the key; or why the file is no profile.
result<profileDef> parseProfile(std::string_view data);

// The data folder joined with "profiles".
std::string profilesDir();

struct localProfiles {
    std::vector<profileDef> profiles;  // in the byte order of their paths
    std::string digest;                // SHA-256 of the accepted files, in hex
};

// Every valid profile file in the profile folder. Unreadable files are
// skipped silently, invalid ones logged and skipped; neither counts in the
// digest.
localProfiles loadLocalProfiles();
// Told of each invalid file instead of the log: its name (without folder)
// and why it is no profile.
using badProfileFileFn = std::function<void(const std::string& file, const error& why)>;
localProfiles loadLocalProfiles(const badProfileFileFn& onBad);
// "profile file <name>: <why>", the log line for an invalid file.
std::string badProfileFileLine(const std::string& file, const error& why);

// The path as typed, or dropped into a console window (which quotes it):
// surrounding white space, then surrounding double quotes, removed.
std::string profileFilePath(std::string_view typed);

// Copies the profile file at path (as typed or dropped: surrounding spaces
// and quotes are dropped) byte for byte into the profile folder as
// "<key>.kvscale", replacing a file of the same key. Only the first
// maxProfileFileBytes of an ordinary file are read; a device or a pipe is
// not a profile file.
result<profileDef> addProfileFile(std::string_view path);
// The profile addProfileFile would add, read and checked the same way but
// not stored: every problem with the file itself.
result<profileDef> checkProfileFile(std::string_view path);

}  // namespace kelvarn
