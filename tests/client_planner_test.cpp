/*
 * Checks how stored and incoming YAML documents become an ordered plan, and how that plan is
 * broken down and printed. Text goes through read into hashed documents, makePlan turns them into
 * steps, and render flattens the steps into one string, so a case compares a whole plan at once.
 * The later tests start from the normalised text of a document, which is split into fields,
 * compared by field and by line, and printed from a JSON plan. makePlan gets pointers into the
 * incoming vector, so a test keeps that vector unchanged while it reads the steps.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "client/fleet/fleet.h"
#include "client/planner.h"
#include "support/case_name.h"

namespace morl::client {
namespace {

// The documents of a YAML stream, each with its hash, as the daemon and the client read them.
std::vector<Document> read(const std::string& text) {
    // A failed read is recorded and ends the loop as the end of the stream does, with the
    // documents read so far. next is tested before next.value(), so the value of a failed result
    // is not touched.
    std::vector<Document> docs;
    DocumentReader reader(text);
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        EXPECT_TRUE(next.ok()) << text;
        if (!next || !next.value())
            return docs;
        // Hashing the normalised form instead of the text as written lets x: 1.0 and x: 1 count as
        // equal. It must happen before the next line moves the document away.
        next.value()->Hash = hashDoc(normalisedForm(*next.value()));
        docs.push_back(std::move(*next.value()));
    }
}

std::string render(const Plan& plan) {
    // Indexed by the numeric value of Action, so the words must stand in the order of its
    // enumerators. The counters in StepsInTheDaemonsOrder rely on the same order.
    static const char* names[] = {"delete", "create", "update", "compare", "trigger"};
    std::string out;
    for (const PlanStep& step : plan.steps) {
        out += std::string(names[static_cast<int>(step.action)]) + " " + step.doc->ID;
        if (step.afterCompare)
            out += " (blocks)";
        if (step.action == Action::trigger)
            out += " by " + step.prefix;
        out += "\n";
    }
    return out;
}

// One plan to make. stored and incoming are YAML streams, empty for no documents; steps is the
// exact output of render; changes is false just where every step is a compare.
struct PlanCase {
    const char* name;
    std::string stored;
    std::string incoming;
    std::string steps;
    bool changes;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

// Steps come as deletes in stored order, then incoming documents, then triggers. Octal 0644 is
// 420, so LayoutAndNotationDoNotCount ends in a compare. In TriggersOfActionsOnly the delete of
// gone collects web and the create of new collects w and web, while same is merely compared and
// its db is dropped; web-1 begins with all three and is triggered three times. Of two stored
// duplicates, the first is compared with the incoming document and the second gives no delete.
const PlanCase cases[] = {
    {"FirstJobCreatesInOrder", "", "{kind: f, id: b}\n---\n{kind: f, id: a}\n",
     "create b\ncreate a\n", true},
    {"LayoutAndNotationDoNotCount", "{kind: f, id: a, x: 1.0, m: 0644}\n",
     "# same\nkind: f\nm: 420\nx: 1\nid: a\n", "compare a\n", false},
    {"ContentChangeUpdates", "{kind: f, id: a, x: 1}\n", "{kind: f, id: a, x: 2}\n", "update a\n",
     true},
    {"KindChangeIsAnUpdateNotADelete", "{kind: f, id: a}\n", "{kind: g, id: a}\n", "update a\n",
     true},
    {"DeletesComeFirstInStoredOrder",
     "{kind: f, id: z}\n---\n{kind: f, id: k}\n---\n{kind: f, id: y}\n", "{kind: f, id: k}\n",
     "delete z\ndelete y\ncompare k\n", true},
    {"StoredDuplicatesAreBothDeleted", "{kind: f, id: d}\n---\n{kind: f, id: d, v: 2}\n", "",
     "delete d\ndelete d\n", true},
    {"FirstStoredDuplicateIsTheOldDocument", "{kind: f, id: d}\n---\n{kind: f, id: d, v: 2}\n",
     "{kind: f, id: d}\n", "compare d\n", false},
    {"BlocksMeanAnUpdateAfterEveryCompare", "{kind: f, id: a, annotations: {blocks: []}}\n",
     "{kind: f, id: a, annotations: {blocks: []}}\n", "compare a\nupdate a (blocks)\n", true},
    {"NullBlocksDeclareNothing", "{kind: f, id: a}\n",
     "{kind: f, id: a, annotations: {blocks: ~}}\n", "compare a\n", false},
    // Triggers: collected from deletes and from actions started, never from a plain compare;
    // one update per matching prefix, in collected order, duplicates included.
    {"TriggersOfActionsOnly",
     "{kind: f, id: gone, annotations: {triggers: [web]}}\n---\n"
     "{kind: f, id: same, annotations: {triggers: [db]}}\n",
     "{kind: f, id: same, annotations: {triggers: [db]}}\n---\n"
     "{kind: f, id: new, annotations: {triggers: [w, web]}}\n---\n{kind: f, id: web-1}\n---\n"
     "{kind: f, id: db-1}\n",
     "delete gone\ncompare same\ncreate new\ncreate web-1\ncreate db-1\n"
     "trigger web-1 by web\ntrigger web-1 by w\ntrigger web-1 by web\n",
     true},
    {"EmptyPrefixMatchesEveryDocument", "",
     "{kind: f, id: a, annotations: {triggers: ['']}}\n---\n{kind: f, id: b}\n",
     "create a\ncreate b\ntrigger a by \ntrigger b by \n", true},
    {"ADocumentMayTriggerItself", "{kind: f, id: self}\n",
     "{kind: f, id: self, v: 2, annotations: {triggers: [se]}}\n",
     "update self\ntrigger self by se\n", true},
    {"NoDocumentsDeleteEverything", "{kind: f, id: a}\n", "", "delete a\n", true},
};

class Planner : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Planner, StepsInTheDaemonsOrder) {
    const PlanCase& c = GetParam();
    std::vector<Document> stored = read(c.stored);
    std::vector<Document> incoming = read(c.incoming);
    std::vector<const Document*> pointers;
    for (const Document& doc : incoming)
        pointers.push_back(&doc);
    Plan plan = makePlan(stored, pointers);
    EXPECT_EQ(render(plan), c.steps);
    EXPECT_EQ(plan.counts.changes(), c.changes);
    // The counts and the per-document view agree with the steps.
    std::size_t counted[5] = {};
    // Counts the steps afresh to catch totals that drift from them. TriggersOfActionsOnly gives 1
    // delete, 3 creates, 0 updates, 1 compare and 3 triggers.
    for (const PlanStep& step : plan.steps)
        ++counted[static_cast<int>(step.action)];
    EXPECT_EQ(plan.counts.remove, counted[0]);
    EXPECT_EQ(plan.counts.create, counted[1]);
    EXPECT_EQ(plan.counts.update, counted[2]);
    EXPECT_EQ(plan.counts.compare, counted[3]);
    EXPECT_EQ(plan.counts.trigger, counted[4]);
    EXPECT_EQ(plan.documents.size(), incoming.size());
    EXPECT_EQ(plan.removals.size(), counted[0]);
}

INSTANTIATE_TEST_SUITE_P(Plans, Planner, ::testing::ValuesIn(cases), morl::testing::CaseName{});

// Many documents and many prefixes: each document is matched against its own prefixes, so the
// trigger phase stays linear; the result is the same as testing every prefix.
TEST(PlannerScale, ManyTriggerPrefixesMatchAsOneByOne) {
    std::string text;
    // The 300 documents share seven prefixes, item-0 to item-6. Of these item-30 begins with
    // item-3 alone, which documents 3, 10, 17 and so on up to 297 name, so item-30 must be
    // triggered 43 times.
    for (int i = 0; i < 300; ++i)
        text += "---\n{kind: f, id: item-" + std::to_string(i) +
                ", annotations: {triggers: [item-" + std::to_string(i % 7) + "]}}\n";
    std::vector<Document> incoming = read(text);
    std::vector<const Document*> pointers;
    for (const Document& doc : incoming)
        pointers.push_back(&doc);
    Plan plan = makePlan({}, pointers);

    std::vector<std::string> collected;
    for (const Document& doc : incoming)
        collected.push_back(doc.Annotations.Triggers->front());
    // Documents are the outer loop because the triggers of one document stand together, in
    // collected order. Swapping the loops would give the same lines in the wrong order.
    std::string expected;
    for (const Document& doc : incoming)
        for (const std::string& prefix : collected)
            if (beginsWith(doc.ID, prefix))
                expected += doc.ID + " by " + prefix + "\n";
    std::string got;
    for (const PlanStep& step : plan.steps)
        if (step.action == Action::trigger)
            got += step.doc->ID + " by " + step.prefix + "\n";
    EXPECT_EQ(got, expected);
}

} // namespace
} // namespace morl::client

namespace morl::client {
namespace {

// Expects exactly one document in yaml. A wrong count does not stop the test, so an empty list is
// caught before front() is called on it.
std::string normalisedOf(const std::string& yaml) {
    std::vector<Document> docs = read(yaml);
    EXPECT_EQ(docs.size(), 1u) << yaml;
    return docs.empty() ? std::string() : normalisedForm(docs.front());
}

// The text of a field already holds its key and line feed, as in "[id]id: a", so a line that went
// to the wrong entry shows up.
std::string keysAndTexts(const std::vector<Field>& fields) {
    std::string out;
    for (const Field& field : fields)
        out += "[" + field.key + "]" + field.text;
    return out;
}

// A document's entries split at the top level only: nested entries, list items and the lines
// of a literal block (blank ones included) stay with their entry; quoted keys keep their colon.
TEST(PlanFields, EntriesOfTheNormalisedForm) {
    // The input has no annotations, yet the normalised form writes them with empty values, after
    // kind and id and before the rest, which is sorted by key. The quoted content becomes a
    // literal block with a blank line inside, which must not end the entry.
    std::string form = normalisedOf("kind: file\nid: a\npath: /etc/x\n"
                                    "content: \"one\\n\\nthree\\n\"\n"
                                    "\"a: b\": 1\nnested: {k: [1, 2]}\n");
    EXPECT_EQ(keysAndTexts(fieldsOf(form)),
              "[kind]kind: file\n[id]id: a\n"
              "[annotations]annotations:\n    pwd: \"\"\n    triggers: []\n    blocks: []\n"
              "['a: b']'a: b': 1\n"
              "[content]content: |\n    one\n\n    three\n"
              "[nested]nested:\n    k:\n        - 1\n        - 2\n"
              "[path]path: /etc/x\n");
}

// Kind and id are on the step's line already; annotations only when they declare something.
TEST(PlanFields, ShownFieldsLeaveOutWhatEveryDocumentHas) {
    // pwd by itself does not count as declaring something. Once triggers or blocks has an item,
    // annotations are shown with pwd if it is set, and without a list that is empty.
    const struct {
        const char* yaml;
        const char* shown;
    } cases[] = {
        {"{kind: f, id: a, path: /x}", "[path]path: /x\n"},
        {"{kind: f, id: a, annotations: {pwd: /srv}}", ""},
        {"{kind: f, id: a, annotations: {triggers: [svc]}}",
         "[annotations]annotations:\n    triggers:\n        - svc\n"},
        {"{kind: f, id: a, annotations: {pwd: /srv, blocks: [a-, b-]}}",
         "[annotations]annotations:\n    pwd: /srv\n    blocks:\n        - a-\n        - b-\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keysAndTexts(shownFields(normalisedOf(c.yaml))), c.shown) << c.yaml;
}

TEST(PlanFields, ChangedFieldsInNewOrderThenRemovedOnes) {
    std::string before = normalisedOf("{kind: f, id: a, gone: 1, keep: 2, mode: '0644', x: 1}");
    std::string after = normalisedOf("{kind: g, id: a, added: 3, keep: 2, mode: '0600', x: 1.0}");
    std::string got;
    for (const FieldChange& c : changedFields(before, after))
        got +=
            c.key + ": " + (c.old ? *c.old : "(none)\n") + "  -> " + (c.now ? *c.now : "(none)\n");
    EXPECT_EQ(got, "kind: kind: f\n  -> kind: g\n"
                   "added: (none)\n  -> added: 3\n"
                   "mode: mode: \"0644\"\n  -> mode: \"0600\"\n"
                   "gone: gone: 1\n  -> (none)\n");
    EXPECT_TRUE(changedFields(after, after).empty());
}

// The mark is a blank for an unchanged line, - for a removed and + for an added one. A fold has
// the mark . and the number of hidden lines as its text, so ".2" hides two.
std::string shown(const std::vector<DiffLine>& lines) {
    std::string out;
    for (const DiffLine& line : lines)
        out += std::string(1, line.mark) + line.text + "\n";
    return out;
}

// context is the number of unchanged lines kept beside a change. In "changed in the middle" it is
// 1, which keeps 3 and 5; 1 stays as the first line, 2 stays because folding one line would save
// nothing, and 6 and 7 become ".2". A missing final line feed is a difference, so b is removed and
// added although both print alike.
TEST(PlanDiff, LinesMarkedWithFarUnchangedOnesFolded) {
    const struct {
        const char* name;
        const char* old;
        const char* now;
        std::size_t context;
        const char* diff;
    } cases[] = {
        {"same", "a\nb\n", "a\nb\n", 2, ".2\n"},
        {"changed in the middle", "1\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\nX\n5\n6\n7\n", 1,
         " 1\n 2\n 3\n-4\n+X\n 5\n.2\n"},
        {"added at the end", "a\nb\n", "a\nb\nc\n", 2, " a\n b\n+c\n"},
        {"from nothing", "", "a\nb\n", 2, "+a\n+b\n"},
        {"to nothing", "a\n", "", 2, "-a\n"},
        {"last line without line feed", "a\nb", "a\nb\n", 0, " a\n-b\n+b\n"},
        {"the first line heads a far change", "k:\n1\n2\n3\n4\n", "k:\n1\n2\n3\n5\n", 1,
         " k:\n.2\n 3\n-4\n+5\n"},
        {"two changes share their context", "1\n2\n3\n4\n", "X\n2\n3\nY\n", 1,
         "-1\n+X\n 2\n 3\n-4\n+Y\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(diffLines(c.old, c.now, c.context)), c.diff) << c.name;
}

// Texts too long to compare line by line are not compared: shown whole, still right.
TEST(PlanDiff, HugeTextsShownWholeRemovedThenAdded) {
    std::string old, now;
    for (int i = 0; i < 3000; ++i) {
        old += std::to_string(i) + "\n";
        now += std::to_string(i + 1) + "\n";
    }
    std::vector<DiffLine> lines = diffLines(old, now, 2);
    ASSERT_EQ(lines.size(), 6000u);
    EXPECT_EQ(lines.front().mark, '-');
    EXPECT_EQ(lines.front().text, "0");
    EXPECT_EQ(lines.back().mark, '+');
    EXPECT_EQ(lines.back().text, "3000");
}

// The text plan from its JSON form: rendered values under a create, a line diff of each
// changed field under an update, nothing more for the other steps.
TEST(PlanText, ShowsCreatedValuesAndChangedFields) {
    // A null old or new stands for a field that one side lacks. The compare step has a document
    // that must not be printed, and the totals that counts leaves out must appear as 0.
    boost::json::object plan{
        {"project", "web"},
        {"steps",
         boost::json::array{
             boost::json::object{{"action", "create"},
                                 {"kind", "file"},
                                 {"id", "conf"},
                                 {"document", normalisedOf("{kind: file, id: conf, path: /x, "
                                                           "content: \"a\\n\\nb\\n\"}")}},
             boost::json::object{
                 {"action", "update"},
                 {"reason", "changed"},
                 {"kind", "file"},
                 {"id", "unit"},
                 {"changes",
                  boost::json::array{
                      boost::json::object{
                          {"field", "content"},
                          {"old", "content: |\n    1\n    2\n    3\n    4\n    5\n    6\n"},
                          {"new", "content: |\n    1\n    2\n    3\n    4\n    5\n    7\n"}},
                      boost::json::object{
                          {"field", "mode"}, {"old", nullptr}, {"new", "mode: \"0644\"\n"}},
                      boost::json::object{
                          {"field", "owner"}, {"old", "owner: root\n"}, {"new", nullptr}}}}},
             boost::json::object{
                 {"action", "compare"}, {"kind", "file"}, {"id", "same"}, {"document", "x: 1\n"}},
         }},
        {"counts", {{"create", 1}, {"update", 1}, {"compare", 1}}}};
    // Field text is indented by ten blanks, and the mark of a changed line sits inside that
    // margin, so the text stays aligned. In content the heading and the two lines before the
    // change, 4 and 5, are shown, while 1 to 3 are folded.
    EXPECT_EQ(planText(plan, false), "+ create  conf (file)\n"
                                     "          content: |\n"
                                     "              a\n"
                                     "\n"
                                     "              b\n"
                                     "          path: /x\n"
                                     "~ update  unit (file)\n"
                                     "          content: |\n"
                                     "          ... 3 lines unchanged\n"
                                     "              4\n"
                                     "              5\n"
                                     "        -     6\n"
                                     "        +     7\n"
                                     "        + mode: \"0644\"\n"
                                     "        - owner: root\n"
                                     "= compare same (file)\n"
                                     "web: 1 to create, 1 to update, 0 to delete, 1 to compare, "
                                     "0 triggered updates\n");
    // In colour, removed lines are red and added ones green.
    std::string coloured = planText(plan, true);
    // The escape codes enclose the whole line, margin and mark included, and the reset comes
    // before the line feed, so no colour runs into the next line.
    EXPECT_NE(coloured.find("\033[31m        -     6\033[0m\n"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\033[32m        +     7\033[0m\n"), std::string::npos) << coloured;
}

} // namespace
} // namespace morl::client
