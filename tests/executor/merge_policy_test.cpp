/*
 * Checks how merge policy words are parsed and how a table's policy is stored in the database. The
 * parser tests feed raw byte strings to parse_merge_policy and expect either a policy or nullopt.
 * The setter tests call set_merge_policy on a new database, then compare both the returned result
 * and the db.merge_policies entry, so a reply that disagrees with the stored state fails.
 */
#include "executor/merge_policy.h"

#include <gtest/gtest.h>

namespace quorlix {
namespace {

struct PolicyCase {
    std::string text;
    // nullopt means the text must be refused, including text that is empty once trimmed.
    std::optional<MergePolicy> expected;
};

TEST(ParseMergePolicy, AcceptsOnlyTheListedSpellingsAfterTrimmingAndAsciiLowering) {
    const std::vector<PolicyCase> cases = {
        {"lww", MergePolicy::Lww},
        {"LWW", MergePolicy::Lww},
        {" lww\n", MergePolicy::Lww},
        {"\t\v\f\r lww \x85", std::nullopt},  // a lone 0x85 byte is not U+0085
        {"\xC2\x85lww\xC2\x85", MergePolicy::Lww},
        {"\xC2\xA0lww\xE3\x80\x80", MergePolicy::Lww},
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Flww", MergePolicy::Lww},
        {"Error", MergePolicy::Error},
        {"Field-Merge", MergePolicy::FieldMerge},
        {"FIELDMERGE", MergePolicy::FieldMerge},
        {"field_merge", MergePolicy::FieldMerge},
        {"MANUAL\t", MergePolicy::Manual},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\xC2\xA0", std::nullopt},
        {"lww;", std::nullopt},
        {"l ww", std::nullopt},
        {"last-writer-wins", std::nullopt},
        {"DEFAULT", std::nullopt},
        {"\xEF\xBD\x8C\xEF\xBD\x97\xEF\xBD\x97", std::nullopt},  // full-width lww
        {"\xE2\x80\x8Blww", std::nullopt},                         // zero-width space is not white space
        {"field merge", std::nullopt},
        {"lww\xC2", std::nullopt},  // a cut sequence at the end stays and spoils the word
    };
    // EXPECT lets the remaining rows run after a mismatch, and the quoted text shows which row
    // failed.
    for (const PolicyCase& c : cases) EXPECT_EQ(parse_merge_policy(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseMergePolicy, TrimsNoMoreThanTheWhiteSpaceOnEachEnd) {
    // The trailing x ends the trim from the right, so the second no-break space stays inside and
    // the word matches no spelling.
    EXPECT_EQ(parse_merge_policy("\xC2\xA0" "manual" "\xC2\xA0x"), std::nullopt);
    EXPECT_EQ(parse_merge_policy("x\xE3\x80\x80" "manual"), std::nullopt);
}

class SetMergePolicy : public ::testing::Test {
protected:
    // Built anew for each test, so an entry for "t" never carries over. No test creates a table
    // "t"; the setter is expected to work from the name alone.
    Database db = Database::new_();
};

TEST_F(SetMergePolicy, StoresTheCanonicalTextAndReportsIt) {
    auto r = set_merge_policy(db, "t", std::string("field-merge"));
    ASSERT_TRUE(r) << r.error().message;
    const auto* set = r->get_if<ExecResult::MergePolicySet>();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->table, "t");
    EXPECT_EQ(set->policy, "field_merge");
    EXPECT_EQ(db.merge_policies.at("t"), "field_merge");

    // A second set must overwrite: an insert that keeps existing keys would leave "field_merge"
    // here.
    ASSERT_TRUE(set_merge_policy(db, "t", std::string("lww")));
    EXPECT_EQ(db.merge_policies.at("t"), "lww");
}

TEST_F(SetMergePolicy, UnknownWordIsRefusedAsWrittenAndChangesNothing) {
    // Seeded so the last check can tell a refused word from one that erased or replaced the entry.
    db.merge_policies.emplace("t", "manual");
    // "default" as a string is an unknown word; removal is asked for with nullopt instead.
    for (std::string word : {"foo", "default", "lww;"}) {
        auto r = set_merge_policy(db, "t", word);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Execution);
        EXPECT_EQ(r.error().message,
                  "unknown merge policy '" + word + "' (expected lww, error, field_merge, manual or DEFAULT)");
    }
    EXPECT_EQ(db.merge_policies.at("t"), "manual");
}

TEST_F(SetMergePolicy, DefaultRemovesThePolicyAndIsNoErrorWithoutOne) {
    db.merge_policies.emplace("t", "manual");
    auto r = set_merge_policy(db, "t", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_if<ExecResult::MergePolicySet>()->policy, std::nullopt);
    EXPECT_FALSE(db.merge_policies.contains("t"));
    // The entry is already gone, so this covers removal with nothing to remove.
    ASSERT_TRUE(set_merge_policy(db, "t", std::nullopt));
}

}  // namespace
}  // namespace quorlix
