#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevalo::fake_upstream {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string body;
    std::string tunnel;  // "host:port" of the CONNECT tunnel it came through; empty when direct
    bool tls = false;

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ConnectRecord {
    std::string target;  // as the client wrote it, "host:port"
    bool accepted = false;
};

// How the answer to one request ended.
struct AnswerRecord {
    std::string target;
    bool whole = false;  // written to its end; false when a fault or the client broke it off
};

// Every request the fake served, for assertions. Safe to use from any thread while serving.
class RequestLog {
  public:
    void record(RecordedRequest request);
    void record_connect(ConnectRecord connect);
    void record_answer(AnswerRecord answer);

    std::vector<RecordedRequest> requests() const;
    std::vector<ConnectRecord> connects() const;
    // In the order the answers ended, which may differ from the order of the requests.
    std::vector<AnswerRecord> answers() const;
    std::size_t size() const;

    // Blocks until at least `count` requests were recorded; false when `limit` passed first.
    // The limit only keeps a broken test from hanging; tests await the count, not a time.
    bool wait_for(std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds{30}) const;

    // The same for ended answers: a test awaits the end of an upstream transfer with it.
    bool wait_for_answers(std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds{30}) const;

    void clear();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<RecordedRequest> requests_;
    std::vector<ConnectRecord> connects_;
    std::vector<AnswerRecord> answers_;
};

}  // namespace trevalo::fake_upstream
