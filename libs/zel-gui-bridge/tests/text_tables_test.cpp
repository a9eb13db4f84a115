/*
 * Pins the translated texts of the window in three languages and the lookups built on them. The
 * first tests walk whole tables by row index against one list of keys, and so depend on row i
 * meaning the same key in each language. Portuguese is held to a digest, and the other two
 * languages are then compared with it for placeholders. The remaining tests call the lookups with
 * known and unknown names, because each lookup has its own answer for a name it does not find.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <regex>
#include <set>
#include <string>

#include "zel/base/hex.hpp"
#include "zel/base/utf8.hpp"
#include "zel/gui_bridge/text_tables.hpp"

namespace zel::gui_bridge {
namespace {

// The table loops run over this list, so a language left out of it would go unchecked by them.
constexpr Language kAll[] = {Language::Portuguese, Language::English, Language::Spanish};

// The order counts as much as the spelling: row i of each table is compared with entry i here. A
// new key has to go in at the same position in this list and in each language's table.
constexpr std::string_view kKeys[] = {"app.pv",
                                      "offer.yourId",
                                      "offer.code",
                                      "offer.hint",
                                      "offer.validity",
                                      "offer.antiScam",
                                      "offer.waiting",
                                      "offer.loading",
                                      "notice.requesting_id",
                                      "notice.pake_ok",
                                      "notice.wrong_code",
                                      "notice.consent_rejected",
                                      "notice.consent_timeout",
                                      "notice.revoked",
                                      "notice.session_ended",
                                      "consent.title",
                                      "consent.lead",
                                      "consent.name",
                                      "consent.email",
                                      "consent.company",
                                      "consent.verified",
                                      "consent.permissions",
                                      "consent.unattended",
                                      "consent.allow",
                                      "consent.deny",
                                      "consent.countdown",
                                      "consent.more",
                                      "perm.view",
                                      "perm.keyboard",
                                      "perm.mouse",
                                      "perm.clipboard",
                                      "perm.files",
                                      "session.title",
                                      "session.by",
                                      "session.end",
                                      "session.region",
                                      "finish.title",
                                      "finish.ended",
                                      "finish.refused",
                                      "finish.locked",
                                      "finish.expired",
                                      "finish.revoked",
                                      "finish.other",
                                      "finish.user_closed",
                                      "finish.lost",
                                      "finish.error",
                                      "finish.clock",
                                      "finish.network",
                                      "finish.unavailable",
                                      "finish.code",
                                      "finish.close",
                                      "host.title",
                                      "host.device",
                                      "host.company",
                                      "host.deviceId",
                                      "host.status",
                                      "host.online",
                                      "host.offline",
                                      "host.service",
                                      "host.serviceOk",
                                      "host.serviceDown",
                                      "host.unknown",
                                      "host.note",
                                      "host.loading",
                                      "tray.open"};
// The loops count to kTextRows and index kKeys with it, so a shorter list would be read past its
// end. The check stops that at compile time.
static_assert(std::size(kKeys) == kTextRows);

// Returns a set, so the order and the number of repeats are ignored: "{name} · {company}" gives
// the same result as a translation that puts the company first or names it twice.
std::set<std::string> placeholders(std::string_view text) {
    // Matches lower-case ASCII letters in braces and nothing else; a name such as {deviceId} or
    // {code2} would pass unnoticed. It is static so that the pattern is compiled once, not on each
    // call.
    static const std::regex re(R"(\{[a-z]+\})");
    std::set<std::string> out;
    // The regex iterator walks std::string iterators, which a string_view does not supply. The
    // copy has to outlive the loop, since the matches point into it.
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator();
         ++it) {
        out.insert(it->str());
    }
    return out;
}

TEST(TextTables, SameSixtyFourKeysInTheSameOrderEverywhere) {
    for (const Language lang : kAll) {
        const auto table = text_table(lang);
        for (std::size_t i = 0; i < kTextRows; ++i) {
            // The message gives the language and the row number because the key itself is what may
            // be wrong here. EXPECT lets the loop go on, so one run reports each row that is out
            // of place.
            EXPECT_EQ(table[i].key, kKeys[i]) << static_cast<int>(lang) << " row " << i;
            EXPECT_FALSE(table[i].text.empty()) << table[i].key;
            EXPECT_TRUE(base::is_valid_utf8(table[i].text)) << table[i].key;
            // Each text stays on one line. The digest test also leans on this, as it ends each row
            // with a line feed.
            EXPECT_EQ(table[i].text.find_first_of("\r\n"), std::string_view::npos) << table[i].key;
        }
    }
}

// Any change to a Portuguese text, a key or the row order changes the digest, so an intended edit
// needs a new expected value along with it.
TEST(TextTables, PortugueseIsTheReferenceByteForByte) {
    // A digest of "key\ttext\n" over the 64 rows as written for the product;
    // the count of what a cut leaves out is the host's own.
    std::string joined;
    for (const TextRow& row : text_table(Language::Portuguese)) {
        // This row stays out of the digest, so a change to its text is caught only by the
        // filled-in comparison after the loop.
        if (row.key != "consent.more")
            joined.append(row.key).append("\t").append(row.text).append("\n");
    }
    EXPECT_EQ(tr_fill(Language::Portuguese, "consent.more", {{"count", "57"}}), "(+57 caracteres)");
    EXPECT_EQ(tr_fill(Language::English, "consent.more", {{"count", "57"}}), "(+57 characters)");
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    // The comparison is of text, so the digest must come out in lower-case hex, two digits for
    // each byte.
    EXPECT_EQ(base::hex_text(digest),
              "e821a30e7ef38f7f61b03d20d5227f34414b6f5889d921ce996a11889ce50cdf");
}

TEST(TextTables, EveryPortuguesePlaceholderIsKept) {
    const auto pt = text_table(Language::Portuguese);
    for (const Language lang : {Language::English, Language::Spanish}) {
        const auto table = text_table(lang);
        for (std::size_t i = 0; i < kTextRows; ++i) {
            // Sets must be equal, so a translation fails both when it drops a placeholder and when
            // it brings in one that Portuguese lacks, which would have no value to fill it.
            EXPECT_EQ(placeholders(table[i].text), placeholders(pt[i].text)) << table[i].key;
        }
    }
}

TEST(TextTables, LookupAndFallbacks) {
    EXPECT_EQ(tr(Language::English, "consent.deny"), "Refuse");
    // Plain lookup leaves placeholders as they stand; filling them is left to tr_fill.
    EXPECT_EQ(tr(Language::Spanish, "session.by"), "{name} · {company}");
    EXPECT_EQ(tr(Language::Spanish, "consent.deny"), "Rechazar");
    EXPECT_EQ(tr(Language::Portuguese, "host.unknown"), "Não informado");
    // An unknown key gives a visible "?" rather than an empty text or the key itself.
    EXPECT_EQ(tr(Language::English, "no.such.key"), "?");
    EXPECT_EQ(tr(Language::English, "Consent.Deny"), "?");  // case matters
    EXPECT_EQ(tr(Language::English, ""), "?");
    // A language the window code never produces reads Portuguese.
    EXPECT_EQ(tr(static_cast<Language>(9), "consent.deny"), "Recusar");
}

TEST(TextTables, FillReplacesPairAfterPairOverTheGrowingResult) {
    EXPECT_EQ(tr_fill(Language::Portuguese, "consent.countdown", {{"seconds", "60"}}),
              "Sem resposta em 60 s, o acesso é recusado.");
    // An empty value still replaces its placeholder, and the separator with its trailing space
    // remains.
    EXPECT_EQ(tr_fill(Language::Portuguese, "session.by", {{"name", "Ana"}, {"company", ""}}),
              "Ana · ");
    // The first pair turns "{name} · {company}" into "{company} · {company}", and the second then
    // replaces both, giving "X · X". A value that looks like a later placeholder is therefore
    // filled as well.
    EXPECT_EQ(
        tr_fill(Language::Portuguese, "session.by", {{"name", "{company}"}, {"company", "X"}}),
        "X · X");
    EXPECT_EQ(tr_fill(Language::Portuguese, "session.by", {{"company", "{name}"}, {"name", "Y"}}),
              "Y · Y");
    // A placeholder without a matching pair stays in the text, and a pair without a matching
    // placeholder changes nothing.
    EXPECT_EQ(tr_fill(Language::Portuguese, "finish.code", {}), "Código do erro: {code}");
    EXPECT_EQ(tr_fill(Language::English, "finish.code", {{"seconds", "1"}}), "Error code: {code}");
    EXPECT_EQ(tr_fill(Language::English, "no.such.key", {{"x", "1"}}), "?");
    // A value holding its own placeholder does not loop.
    EXPECT_EQ(tr_fill(Language::Portuguese, "finish.code", {{"code", "{code}{code}"}}),
              "Código do erro: {code}{code}");
}

TEST(TextTables, PermissionsFinishReasonsAndNotices) {
    EXPECT_EQ(perm_text(Language::Portuguese, "mouse"), "Mouse");
    EXPECT_EQ(perm_text(Language::English, "view"), "View the screen");
    EXPECT_EQ(perm_text(Language::Spanish, "clipboard"), "Portapapeles");
    // An unknown permission comes back as the name given, in the same letter case, and not as "?".
    EXPECT_EQ(perm_text(Language::Portuguese, "print"), "print");
    EXPECT_EQ(perm_text(Language::Portuguese, "MOUSE"), "MOUSE");
    EXPECT_EQ(perm_text(Language::Portuguese, ""), "");

    // "timeout" has no finish row in kKeys, so it reads as the general sentence that the session
    // ended, as an empty reason does.
    EXPECT_EQ(finish_text(Language::Portuguese, "timeout"), "A sessão foi encerrada.");
    EXPECT_EQ(finish_text(Language::Portuguese, "locked"),
              "Código bloqueado depois de 3 tentativas erradas. Para um novo atendimento, abra o "
              "Parvel de novo.");
    EXPECT_EQ(finish_text(Language::English, "lost"), "Connection to the server lost.");
    EXPECT_EQ(finish_text(Language::English, ""), "The session was ended.");

    EXPECT_EQ(notice_text(Language::Portuguese, Notice{"wrong_code", "2"}),
              "O técnico informou um código incorreto. Tentativas restantes: 2.");
    // A missing value is filled in as empty text, so the braces do not reach the reader, unlike
    // tr_fill called without pairs.
    EXPECT_EQ(notice_text(Language::Portuguese, Notice{"wrong_code", std::nullopt}),
              "O técnico informou um código incorreto. Tentativas restantes: .");
    EXPECT_EQ(notice_text(Language::Spanish, Notice{"session_ended", std::nullopt}),
              "Sesión finalizada.");
    // An unknown notice gives no text at all, even when it carries a value, so a caller can tell
    // it from a notice that has something to show.
    EXPECT_EQ(notice_text(Language::Portuguese, Notice{"no_such", "1"}), std::nullopt);
    EXPECT_EQ(notice_text(Language::Portuguese, Notice{"", std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace zel::gui_bridge
