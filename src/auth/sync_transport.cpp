#include "auth/sync_transport.hpp"

#include <fmt/format.h>

#include "auth/sync_envelope.hpp"
#include "net/header_value.hpp"

namespace quillor::auth {
namespace {

std::optional<net::HttpRequest> sync_request(const SyncLink& link, net::HttpMethod method,
                                             std::string_view kind, const std::string& token) {
  auto authorization = net::bearer_header(token);
  if (!authorization) return std::nullopt;
  net::HttpRequest request;
  request.method = method;
  request.url = fmt::format("{}/v1/sync/{}", link.base_url, kind);
  request.headers.push_back(std::move(*authorization));
  request.timeout = link.timeout;
  return request;
}

}  // namespace

template <class T>
Task<std::optional<Versioned<T>>> fetch_remote(SyncLink& link, std::string_view kind,
                                               const std::string& token) {
  auto request = sync_request(link, net::HttpMethod::Get, kind, token);
  if (!request) co_return std::nullopt;
  auto answer = co_await link.http->send(*request);
  if (!answer) co_return std::nullopt;
  // A 404 thus counts the same as no answer, and callers stay with their local copy.
  if (answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto list = read_versioned<T>(answer->body);
  if (!list) co_return std::nullopt;
  co_return std::move(*list);
}

template <class T>
Task<Versioned<T>> push_remote(SyncLink& link, std::string_view kind, const std::string& token,
                               const Versioned<T>& list) {
  auto request = sync_request(link, net::HttpMethod::Put, kind, token);
  if (!request) co_return list;
  request->headers.emplace_back("Content-Type", "application/json");
  request->body = write_versioned(list, JsonLayout::Compact);
  auto answer = co_await link.http->send(*request);
  if (!answer || answer->status != 409) co_return list;
  auto theirs = read_versioned<T>(answer->body);
  if (!theirs) co_return list;
  if (!link.caches.save_for(std::optional<std::string>(token), kind, *theirs)) co_return list;
  co_return std::move(*theirs);
}

// Callers elsewhere link against these instantiations, so an element type that is not listed fails
// at link time.
template Task<std::optional<Versioned<Snippet>>> fetch_remote<Snippet>(SyncLink&, std::string_view,
                                                                       const std::string&);
template Task<std::optional<Versioned<WordlistEntry>>> fetch_remote<WordlistEntry>(
    SyncLink&, std::string_view, const std::string&);
template Task<std::optional<Versioned<SettingsElement>>> fetch_remote<SettingsElement>(
    SyncLink&, std::string_view, const std::string&);
template Task<Versioned<Snippet>> push_remote<Snippet>(SyncLink&, std::string_view,
                                                       const std::string&,
                                                       const Versioned<Snippet>&);
template Task<Versioned<WordlistEntry>> push_remote<WordlistEntry>(SyncLink&, std::string_view,
                                                                   const std::string&,
                                                                   const Versioned<WordlistEntry>&);
template Task<Versioned<SettingsElement>> push_remote<SettingsElement>(
    SyncLink&, std::string_view, const std::string&, const Versioned<SettingsElement>&);

}  // namespace quillor::auth
