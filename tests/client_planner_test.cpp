#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planner.h"
#include "support/case_name.h"

namespace morl::client {
namespace {

// The documents of a YAML stream, each with its hash, as the daemon and the client read them.
std::vector<Document> read(const std::string& text) {
    std::vector<Document> docs;
    DocumentReader reader(text);
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        EXPECT_TRUE(next.ok()) << text;
        if (!next || !next.value())
            return docs;
        next.value()->Hash = hashDoc(normalisedForm(*next.value()));
        docs.push_back(std::move(*next.value()));
    }
}

std::string render(const Plan& plan) {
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

struct PlanCase {
    const char* name;
    std::string stored;
    std::string incoming;
    std::string steps;
    bool changes;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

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
