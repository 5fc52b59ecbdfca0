/*
 * Takes a feedback post whose body has fully arrived, checks its size, content type and form
 * fields, applies the per-client rate limit, then suspends the connection and hands the store
 * commit to a worker thread. When the worker resumes the connection, answer_post turns the Status
 * it left in the PostState into a 200, 507 or 503 reply. The in_flight count under flight_mutex
 * and the held_connections metric go up in finish_post and down in post_settled, which wakes
 * whoever waits on flight_done. tell_store_failure and full_told keep repeated store failures from
 * flooding the log.
 */
#include "site/http/server_impl.h"

#include <chrono>
#include <cstring>

#include "core/contract.h"
#include "site/common/log.h"

namespace qyx::site {

namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    // Wall-clock milliseconds since the epoch, stored as the message's received time.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

MHD_Result SiteServer::Impl::refuse(MHD_Connection* c, const char* url, Rejection why,
                                    const std::string& client) {
    // The canned page for this rejection; its status code comes from http_status(why).
    const Reply& page = replies.rejected(why);
    metrics.count_rejection(why);
    if (settings.access_log) log_printf(LogLevel::Info, "%s post rejected: %s", client.c_str(), reason_text(why));
    return reply(c, kFeedbackSlot, "POST", url, static_cast<unsigned>(http_status(why)), page.response.get(), page.size, client);
}

// The whole body is in: check it, then hand it to a worker and suspend the
// connection until its commit is done.
MHD_Result SiteServer::Impl::finish_post(MHD_Connection* c, const char* url, PostState& post) {
    // Size is checked first, so an oversized body is refused before its type or fields are
    // examined.
    if (post.total > kMaxBodyBytes) return refuse(c, url, Rejection::BodyTooLarge, post.client);
    const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    // A post with no Content-Type header is judged as if the header were empty.
    if (!is_form_content_type(type ? type : "")) return refuse(c, url, Rejection::WrongContentType, post.client);
    auto parsed = parse_feedback_form(post.body);
    if (!parsed) return refuse(c, url, parsed.error(), post.client);

    // Only a post whose form parsed reaches the limiter; a positive wait means the client must
    // hold off and gets a 429.
    if (const auto wait = limiter.take(post.client); wait.count() > 0) {
        // MHD_RESPMEM_PERSISTENT makes the library point at too_many_body without copying it, so
        // that buffer must outlive the response.
        ResponsePtr r(MHD_create_response_from_buffer(replies.too_many_body.size(),
                                                      const_cast<char*>(replies.too_many_body.data()),
                                                      MHD_RESPMEM_PERSISTENT));
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, std::string(kGbkHtml).c_str());
        // Retry-After is the wait in whole seconds, rounded up: 1500 ms gives (1500 + 999) / 1000
        // = 2, and exactly 1000 ms gives 1.
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_RETRY_AFTER,
                                std::to_string((wait.count() + 999) / 1000).c_str());
        return reply(c, kFeedbackSlot, "POST", url, MHD_HTTP_TOO_MANY_REQUESTS, r.get(), replies.too_many_body.size(), post.client);
    }

    post.submitted = true;
    // post.result still holds its default Unavailable error here, so the post is answered 503, and
    // because stopping is set no store failure is logged.
    if (stopping) return answer_post(c, url, post);  // refused: the site is stopping
    NewMessage message{now_ms(), post.client, std::move(parsed->name), std::move(parsed->message)};
    // Swapping with an empty string releases the body's memory, which clear() would keep, while
    // the post waits on the worker.
    std::string().swap(post.body);
    {
        // Counted before the connection is suspended, so a concurrent stop already sees this post.
        std::lock_guard lock(flight_mutex);
        ++in_flight;
    }
    metrics.held_connections.fetch_add(1, std::memory_order_relaxed);
    post.in_flight = true;
    // Suspended before submitting, so the worker's resume cannot come before the suspend.
    MHD_suspend_connection(c);
    // The worker holds `post` by reference, so the PostState must live until the connection
    // resumes; result is written before the resume so the answering side reads the finished value.
    const bool queued = workers.submit([this, c, &post, m = std::move(message)] {
        post.result = store.add(m, post.deadline);
        MHD_resume_connection(c);
    });
    // When the pool refuses the job, result keeps its default Unavailable error and the post is
    // answered 503.
    if (!queued) MHD_resume_connection(c);  // stopping: answered as not stored
    return MHD_YES;
}

void SiteServer::Impl::tell_store_failure(const std::string& text) {
    std::lock_guard lock(told_mutex);
    // Only a change of text is logged: failures A, A, B, A give three lines, not four.
    if (text == last_told) return;
    last_told = text;
    log_printf(LogLevel::Err, "store: %s", text.c_str());
}

MHD_Result SiteServer::Impl::answer_post(MHD_Connection* c, const char* url, PostState& post) {
    // A successful Status tests true and gets the accepted page.
    if (post.result) {
        const Reply& page = replies.accepted;
        return reply(c, kFeedbackSlot, "POST", url, MHD_HTTP_OK, page.response.get(), page.size, post.client);
    }
    if (post.result.error().kind == ErrorKind::Full) {
        // exchange lets one post win the flag, so the warning is printed once; nothing here clears
        // it again.
        if (!full_told.exchange(true))
            log_line(LogLevel::Warning,
                     "the feedback store is full: posts are refused with 507 until it has room (said once)");
        const Reply& page = replies.store_full;
        return reply(c, kFeedbackSlot, "POST", url, MHD_HTTP_INSUFFICIENT_STORAGE, page.response.get(), page.size, post.client);
    }
    if (post.result.error().kind == ErrorKind::Unknown) {
        // Said for every such post: whoever reads the log may find it stored
        // although its sender was told it was not.
        log_printf(LogLevel::Warning, "%s post answered 503 with its outcome unknown, it may yet be stored: %s",
                   post.client.c_str(), post.result.error().text.c_str());
    } else if (!stopping) {
        tell_store_failure(post.result.error().text);
    }
    const Reply& page = replies.store_failed;
    return reply(c, kFeedbackSlot, "POST", url, MHD_HTTP_SERVICE_UNAVAILABLE, page.response.get(), page.size, post.client);
}

// Undoes the count taken in finish_post; the lock is released before notifying so woken waiters
// can take it at once.
void SiteServer::Impl::post_settled() {
    {
        std::lock_guard lock(flight_mutex);
        --in_flight;
    }
    metrics.held_connections.fetch_sub(1, std::memory_order_relaxed);
    flight_done.notify_all();
}

}  // namespace qyx::site
