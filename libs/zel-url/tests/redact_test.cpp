#include "zel/url/redact.hpp"

#include <gtest/gtest.h>

#include "zel/url/url.hpp"

namespace {

using zel::url::redacted_refused_url_text;
using zel::url::redacted_url_text;

TEST(RedactUrl, MasksUserPartQueryAndFragmentOfParsedUrls) {
    const struct {
        const char* written;
        const char* shown;
    } cases[] = {
        {"https://a.example/", "https://a.example/"},
        {"https://alice@a.example/", "https://[REDIGIDO]@a.example/"},
        {"https://alice:s3cret@a.example:8443/x", "https://[REDIGIDO]@a.example:8443/x"},
        {"https://:s3cret@a.example/", "https://[REDIGIDO]@a.example/"},
        {"wss://u:p%40x@h:1/x@y", "wss://[REDIGIDO]@h:1/x@y"},
        {"wss://h/ws?token=t0k", "wss://h/ws?[REDIGIDO]"},
        {"https://h/?a=1#frag", "https://h/?[REDIGIDO]#[REDIGIDO]"},
        {"https://h/p#t0k", "https://h/p#[REDIGIDO]"},
        {"https:\\\\u:p@h\\x", "https://[REDIGIDO]@h/x"},
    };
    for (const auto& c : cases) {
        auto url = zel::url::Url::parse(c.written);
        ASSERT_TRUE(url) << c.written;
        EXPECT_EQ(redacted_url_text(url->serialization()), c.shown) << c.written;
    }
}

TEST(RedactUrl, RefusedTextsNeverEchoACredential) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"https://alice:pa/ss?#w@h:99999/?token=t0k", "https://[REDIGIDO]@h:99999/?[REDIGIDO]"},
        {"https://alice@h:x", "https://[REDIGIDO]@h:x"},
        {"https:/\t/alice:pw@h:x", "https:/\t/[REDIGIDO]@h:x"},
        {"https://h:x/?token=t0k", "https://h:x/?[REDIGIDO]"},
        {"api", "api"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redacted_refused_url_text(c.text), c.shown) << c.text;
}

}  // namespace
