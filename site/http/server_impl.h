#pragma once
// The HTTP server's insides, shared by its two files: server.cpp (the
// library's callbacks, pages, start and stop) and server_posts.cpp (a
// feedback post from its whole body to its answer).

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "site/content/form.h"
#include "site/http/post_workers.h"
#include "site/http/replies.h"
#include "site/http/request_deadlines.h"
#include "site/http/server.h"

namespace qyx::site {

struct DaemonStop {
    void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};
using DaemonPtr = std::unique_ptr<MHD_Daemon, DaemonStop>;

// One feedback post, from its head to its reply.
struct PostState {
    // Answered by then whatever the store does: its request time limit,
    // counted from the head.
    Deadline deadline;
    std::string client;
    std::string body;
    std::size_t total = 0;
    bool submitted = false;
    bool in_flight = false;  // handed to a worker: counted until answered
    Status result = Error{ErrorKind::Unavailable, "the site is stopping"};  // set by a worker before it resumes
};

struct SiteServer::Impl {
    Impl(const SitePages& p, MessageStore& st, ServerSettings s);

    const ServerSettings settings;
    MessageStore& store;
    PostLimiter limiter;
    RequestDeadlines deadlines;
    PostWorkers workers;
    Replies replies;
    Metrics own_metrics;  // when the caller counts nothing
    Metrics& metrics;
    DaemonPtr daemon;
    UniqueFd listener;  // the library's until stop
    std::atomic<bool> stopping{false};
    std::atomic<bool> full_told{false};

    // Posts handed to a worker and not yet answered; stop waits for none.
    std::mutex flight_mutex;
    std::condition_variable flight_done;
    int in_flight = 0;

    // A store failure is logged when it differs from the last one, not once per post.
    std::mutex told_mutex;
    std::string last_told;

    std::string client_of(MHD_Connection* c) const;
    // `slot`: the metrics label the caller has found (a route, not found, or the feedback path).
    void count(std::size_t slot, unsigned status);
    MHD_Result reply(MHD_Connection* c, std::size_t slot, const char* method, const char* url, unsigned status,
                     MHD_Response* response, std::size_t size, const std::string& client);
    MHD_Result serve_get(MHD_Connection* c, const char* method, const char* url);
    MHD_Result finish_post(MHD_Connection* c, const char* url, PostState& post);
    MHD_Result answer_post(MHD_Connection* c, const char* url, PostState& post);
    MHD_Result refuse(MHD_Connection* c, const char* url, Rejection why, const std::string& client);
    void tell_store_failure(const std::string& text);
    void post_settled();

    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char* version, const char* upload_data, size_t* upload_size,
                                 void** request);
    static void on_completed(void* cls, MHD_Connection* c, void** request, MHD_RequestTerminationCode);
    static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                              MHD_ConnectionNotificationCode code);
};

}  // namespace qyx::site
