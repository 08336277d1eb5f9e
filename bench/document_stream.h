/*
 * Builds synthetic YAML text and offers two ways to consume it, both taking a string_view and
 * filling an error string only on failure. The generator draws a kind for each document and lets
 * that kind's method append to one shared string. All choices come from one engine, so a further
 * call on the same generator continues the sequence and yields other text. One consumer reads,
 * normalises and hashes a document at a time; the other pulls parser events and discards them.
 * Both stop at the first error.
 */
#pragma once

// What the benchmarks of documents share: a stream of realistic entity documents, the
// pipeline a run puts every document through, and libyaml's parser alone over the same bytes.
#include <yaml.h>

#include <time.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "documents/document.h"
#include "support/figures.h"

namespace morl::bench {

// A stream of entity documents as clients write them: files with multi-line contents,
// packages, services with ports and environments, users, cron jobs; block and flow styles,
// comments, quoted and plain scalars, numbers of every notation, nested mappings and lists.
class StreamGenerator {
public:
    // Documents until the stream holds at least bytes.
    std::string generate(std::size_t bytes) { return generate(bytes, -1); }
    // Exactly count documents.
    std::string generateDocuments(int count) { return generate(std::string::npos, count); }

private:
    // A negative count selects the byte limit; otherwise count decides and bytes is only npos,
    // never a size to reserve. A caller that wants a number of documents must therefore pass zero
    // or more.
    std::string generate(std::size_t bytes, int count) {
        std::string out;
        // The extra 4096 leaves room for the last document, which may run past the limit.
        if (count < 0) {
            out.reserve(bytes + 4096);
        }
        // The size is tested only between documents, so the stream ends with a whole one, and a
        // limit of 0 gives an empty string.
        for (int n = 0; count < 0 ? out.size() < bytes : n < count; ++n) {
            if (n > 0)
                out += "---\n";
            switch (pick(5)) {
            case 0:
                file(out, n);
                break;
            case 1:
                package(out, n);
                break;
            case 2:
                service(out, n);
                break;
            case 3:
                user(out, n);
                break;
            default:
                cron(out, n);
                break;
            }
        }
        return out;
    }

    // The fixed seed makes every new generator start from the same sequence, so runs of one build
    // measure the same input.
    std::mt19937 random_{20261215};

    // Gives 0 to n - 1; n must not be 0, as it is the divisor.
    unsigned pick(unsigned n) { return random_() % n; }

    // Appends from left to right, but C++ leaves open the order in which the arguments are
    // evaluated. Where one call draws several words or numbers, compilers may place them
    // differently.
    template <class... Parts> static void add(std::string& out, const Parts&... parts) {
        (out.append(parts), ...);
    }

    static std::string num(unsigned long long n) { return std::to_string(n); }

    std::string_view word() {
        static constexpr std::string_view words[] = {"alpha", "beta",   "web",    "db",  "cache",
                                                     "nginx", "etc",    "srv",    "app", "data",
                                                     "log",   "config", "worker", "api"};
        return words[pick(std::size(words))];
    }

    // n ends the id, so ids stay distinct within a stream even when the words repeat.
    void head(std::string& out, const char* kind, int n) {
        add(out, "# ", word(), " entity ", num(n), "\nkind: ", kind, "\n");
        add(out, "id: ", word(), "-", word(), "-", num(n), "\n");
        // A third of the documents get block annotations; the second draw halves the rest, so a
        // third get the flow form and a third none.
        if (pick(3) == 0) {
            add(out, "annotations:\n  triggers:\n    - ", word(), "-\n    - ", word(), "/\n");
            add(out, "  blocks: [", word(), "-", num(pick(100)), "]\n");
        } else if (pick(2) == 0) {
            add(out, "annotations: {triggers: [], pwd: /srv/", word(), "}\n");
        }
    }

    // The two-space indent keeps each line inside the literal block, where "# ..." and "key: ..."
    // are text, not comments or mappings.
    void content(std::string& out, const char* key, int lines) {
        add(out, key, ": |\n");
        for (int k = 0; k < lines; ++k) {
            switch (pick(4)) {
            case 0:
                add(out, "  # ", word(), " settings for ", word(), "\n");
                break;
            case 1:
                add(out, "  ", word(), " = ", num(pick(100000)), "\n");
                break;
            case 2:
                add(out, "  ", word(), ": \"", word(), " ", word(), "\"\n");
                break;
            default:
                add(out, "  [", word(), "] ", word(), ".enabled=true\n");
                break;
            }
        }
    }

    void file(std::string& out, int n) {
        head(out, "file", n);
        add(out, "path: /etc/", word(), "/", word(), ".conf\n");
        add(out, "mode: 0644\nowner: root\ngroup: '", word(), "'\n");
        // 10 to 49 lines.
        content(out, "content", 10 + static_cast<int>(pick(40)));
        add(out, "checksum: \"", num(random_()), num(random_()), "\"\n");
        add(out, "size: ", num(pick(1 << 20)), "\nbackup: ", pick(2) ? "true" : "false", "\n");
    }

    void package(std::string& out, int n) {
        head(out, "package", n);
        add(out, "name: ", word(), "-", word(), "\n");
        add(out, "version: \"", num(pick(5)), ".", num(pick(20)), ".", num(pick(100)), "\"\n");
        out += "depends:\n";
        // The count is drawn once, before the loop: 1 to 8 entries.
        for (unsigned k = 0, count = 1 + pick(8); k < count; ++k)
            add(out, "  - {name: lib", word(), ", min: ", num(pick(9)), ".", num(pick(9)), "}\n");
        add(out, "options: {hold: no, purge: ", pick(2) ? "True" : "false",
            ", priority: ", num(pick(1000)), "}\n");
        // The fixed digits keep every date valid: months 01 to 09, days 10 to 19, minutes 20 to
        // 29. Draws of 2, 7 and 4 give 2024-03-17T10:24:00Z.
        add(out, "installed: 2024-0", num(1 + pick(9)), "-1", num(pick(10)), "T10:2", num(pick(10)),
            ":00Z\n");
    }

    void service(std::string& out, int n) {
        head(out, "service", n);
        add(out, "unit: ", word(), ".service\nenabled: true\nstate: running\nports:\n");
        // Ports run from 1024 to 61023, below the limit of 65535.
        for (unsigned k = 0, count = 1 + pick(4); k < count; ++k)
            add(out, "  - ", num(1024 + pick(60000)), "\n");
        out += "environment:\n";
        // The suffix k keeps the keys of the mapping distinct when a word comes twice, as in web_0
        // and web_1.
        for (unsigned k = 0, count = 2 + pick(10); k < count; ++k)
            add(out, "  ", word(), "_", num(k), ": ", word(), "\n");
        // The digits after 0x come from a decimal number, so a draw of 0 writes 0x1000, which
        // reads as 4096.
        add(out, "limits:\n  cpu: ", num(pick(4)), ".", num(pick(100)),
            "\n  memory: ", num(pick(64)), "e8\n  restart_delay: 0.", num(pick(1000)),
            "\n  nofile: 0x", num(1000 + pick(8000)), "\n");
        add(out, "healthcheck:\n  command: [\"/usr/bin/", word(), "\", \"--check\", \"-q\"]\n",
            "  interval: 30\n  timeout: ~\n");
        if (pick(2) == 0)
            content(out, "override", 3 + static_cast<int>(pick(10)));
    }

    void user(std::string& out, int n) {
        head(out, "user", n);
        add(out, "name: ", word(), num(n), "\nuid: ", num(1000 + n), "\nshell: /bin/bash\n");
        add(out, "home: \"/home/", word(), "\"\ngroups: [", word(), ", ", word(), ", sudo]\n");
        out += "keys:\n";
        for (unsigned k = 0, count = 1 + pick(3); k < count; ++k) {
            out += "  - type: ssh-ed25519\n    key: AAAAC3NzaC1lZDI1NTE5AAAAI";
            // 40 random capitals make a long plain scalar with the outline of a key, not a usable
            // one.
            for (int c = 0; c < 40; ++c)
                out += static_cast<char>('A' + pick(26));
            add(out, "\n    comment: '", word(), "@", word(), "'\n");
        }
    }

    void cron(std::string& out, int n) {
        head(out, "cron", n);
        // The quotes are needed: a plain scalar cannot begin with *, which marks an alias in YAML.
        add(out, "schedule: \"*/", num(1 + pick(59)), " * * * *\"\n");
        add(out, "command: /usr/local/bin/", word(), " --", word(), " > /var/log/", word(),
            ".log 2>&1\n");
        add(out, "user: root\nenabled: ", pick(2) ? "yes" : "True", "\n");
        content(out, "script", 4 + static_cast<int>(pick(12)));
    }
};

// Reads every document, writes its normalised form and hashes it, as a run does with a job.
// Returns the number of documents, or -1 with the error text.
inline long pipeline(std::string_view input, std::string& error) {
    DocumentReader reader(input);
    long documents = 0;
    for (;;) {
        Result<std::optional<Document>> read = reader.read();
        if (!read.ok()) {
            error = read.error().text;
            return -1;
        }
        // A successful read without a document marks the end of the stream, so the error test has
        // to come first.
        if (!read.value()) {
            return documents;
        }
        std::string hash = hashDoc(normalisedForm(*read.value()));
        // Counting comes after this check, so the result covers only documents that went through
        // every step.
        if (hash.size() != 64) {
            error = "a hash of " + std::to_string(hash.size()) + " characters";
            return -1;
        }
        ++documents;
    }
}

// libyaml's parser alone: every event of the stream, then nothing.
inline bool libyamlEvents(std::string_view input, std::string& error) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    // libyaml keeps a pointer to these bytes instead of copying them, so input must stay alive
    // until the parser is deleted.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
    bool ok = true;
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            // problem can be null, for instance when memory runs out. A failed parse leaves no
            // event to delete, so the loop can be left at once.
            error = parser.problem ? parser.problem : "libyaml failed";
            ok = false;
            break;
        }
        // The type must be read first, since deleting the event clears it.
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok;
}

} // namespace morl::bench
