#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/reply.h"

namespace morl::testing {

// A reply that records everything: the status, the headers as they stood when the reply was
// committed (first flush), the body, and the body as it stood at each flush.
class MemoryReply : public Reply {
public:
    explicit MemoryReply(bool streaming = true) : streaming_(streaming) {}

    void setStatus(int code) override {
        if (!committed)
            status = code;
    }
    void setHeader(std::string_view name, std::string_view value) override {
        if (!committed)
            headers[std::string(name)] = std::string(value);
    }
    void write(std::string_view bytes) override { body.append(bytes); }
    void flush() override {
        committed = true;
        flushes.push_back(body);
    }
    bool canFlush() const override { return streaming_; }

    int status = 200;
    bool committed = false;
    std::map<std::string, std::string> headers;
    std::string body;
    std::vector<std::string> flushes; // body as it stood at each flush

private:
    bool streaming_;
};

} // namespace morl::testing
