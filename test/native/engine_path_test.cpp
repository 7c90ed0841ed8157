/*
 * Checks how the engine library's path is built from the extension's own path, and how load errors
 * are formatted and cleaned of percent signs. Sizes are chosen around the terminating NUL, so both
 * the last fitting length and the first cut one are covered.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "rules/engine_path.h"

namespace {

// Size must not exceed the 4096 bytes of the local buffer. The returned string ends at the first
// NUL, so even a cut path has to be terminated.
std::string candidate(const char* extensionFile, size_t size = 1024, bool* fits = nullptr) {
    char out[4096];
    bool ok = engineCandidatePath(extensionFile, out, size);
    if (fits) *fits = ok;
    return out;
}

TEST(EngineCandidatePath, TakesTheDirectoryOfTheExtension) {
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"/opt/app/ext/rubynxapi23.so", "/opt/app/ext/libnolvex.so"},
        {"rel/dir/rubynxapi23.so", "rel/dir/libnolvex.so"},
        {"rubynxapi23.so", "/libnolvex.so"},   // reported without any slash
        {"/rubynxapi23.so", "/libnolvex.so"},  // its only slash is the first byte
        {"", "/libnolvex.so"},
        {nullptr, "/libnolvex.so"},            // dladdr could not tell
        {"/a//b.so", "/a//libnolvex.so"},
    };
    for (const Case& c : cases) {
        bool fits = false;
        EXPECT_EQ(c.expected, candidate(c.file, 1024, &fits)) << (c.file ? c.file : "(null)");
        EXPECT_TRUE(fits);
    }
}

TEST(EngineCandidatePath, APathThatDoesNotFitIsReportedCutAndNotFitting) {
    // "/d/libnolvex.so" is 15 bytes: it fits in 16 with its NUL, not in 15.
    bool fits = false;
    EXPECT_EQ("/d/libnolvex.so", candidate("/d/x.so", 16, &fits));
    EXPECT_TRUE(fits);
    EXPECT_EQ("/d/libnolvex.s", candidate("/d/x.so", 15, &fits));
    EXPECT_FALSE(fits);

    // The directory alone is 1101 bytes, so the cut falls inside it and no part of the library
    // name appears.
    std::string longDir = "/" + std::string(1100, 'd');
    std::string cut = candidate((longDir + "/rubynxapi23.so").c_str(), 1024, &fits);
    EXPECT_FALSE(fits);
    EXPECT_EQ(1023u, cut.size());
    EXPECT_EQ(longDir.substr(0, 1023), cut);

    // 1 slash, 1009 letters and the 13 bytes of "/libnolvex.so" make 1023, leaving one byte for
    // the NUL. One more letter below tips it over.
    std::string edge = "/" + std::string(1023 - 1 - 13, 'e');  // exactly 1023 bytes with the suffix
    EXPECT_EQ(1023u, candidate((edge + "/x.so").c_str(), 1024, &fits).size());
    EXPECT_TRUE(fits);
    candidate((edge + "e/x.so").c_str(), 1024, &fits);
    EXPECT_FALSE(fits);
}

TEST(FormatLoadError, FillsTheFormatAndNamesAMissingText) {
    char out[1024];
    formatLoadError(out, sizeof out, "/opt/app/ext/libnolvex.so", "no such file");
    EXPECT_STREQ("Error loading \"/opt/app/ext/libnolvex.so\" : no such file\n", out);
    formatLoadError(out, sizeof out, "/x/libnolvex.so", nullptr);
    EXPECT_STREQ("Error loading \"/x/libnolvex.so\" : Unknown error\n", out);
}

TEST(FormatLoadError, IsCutToItsBuffer) {
    char out[64];
    // With no zero bytes beforehand, a length of 63 proves that the formatter wrote the NUL into
    // the last byte.
    memset(out, 'z', sizeof out);
    std::string path(200, 'p');
    formatLoadError(out, sizeof out, path.c_str(), "text");
    EXPECT_EQ(63u, strlen(out));
    EXPECT_EQ(0, strncmp(out, "Error loading \"ppp", 18));
}

TEST(SanitizeMessage, ReplacesEveryPercentInPlace) {
    // A writable array is needed because the text is changed in place; one byte replaces one byte,
    // so the length stays the same.
    char text[] = "50% of %s%%";
    EXPECT_EQ(text, sanitizeMessage(text));
    EXPECT_STREQ("50# of #s##", text);
    char empty[] = "";
    EXPECT_STREQ("", sanitizeMessage(empty));
}

}  // namespace
