/*
 * Builds fixed protocol messages whose contents are awkward to encode: quotes, backslashes, line
 * breaks, text outside ASCII, empty lists and absent optional values. The smaller samples are the
 * parts from which every_request() and every_response() put their lists together, so a change to
 * sample_target() shows in requests and responses alike.
 */
#pragma once
// One message of every kind, with texts that exercise escaping, for the
// round-trip, frame and outside-reader tests.

#include <vector>

#include "protocol/messages.h"

namespace protocol::testing {

inline Target sample_target() {
  // The user name holds a quote and a backslash, both of which JSON-like text must escape.
  return Target{"0f8fad5b-d9cb-469f-a165-70867728950e", "例子.test", 2222, "al\"ice\\", true};
}

inline Secrets sample_secrets() {
  return Secrets(common::SecretString("pass\twörd"), common::SecretString("-----BEGIN KEY-----\nAAAA\n"));
}

inline Review sample_review(bool with_target) {
  Review review{
      std::nullopt, "S-1-5-21-1-2-3-1000", Change(Change::Delete{"d"}), 7, "SHA256:old", "SHA256:new", false,
      false};
  // Without a target the review is of a deletion and its target stays absent; with one, the change
  // and the review carry the same target.
  if (with_target) {
    review.target = sample_target();
    review.change = Change::Configure{sample_target(), true};
    review.needsSecret = true;
  }
  return review;
}

// The update number is the largest 64-bit value, which a reader going through a double would
// round. Approve comes twice, without and with secrets.
inline std::vector<Request> every_request() {
  return {
      Request::Status{},
      Request::BeginUpdate{18446744073709551615ull, "untrusted comment: x\nRWQ=="},
      Request::ReleaseUpdate{"b9d7c6c0-4f4e-4c43-9d1e-1f2a3b4c5d6e"},
      Request::List{},
      Request::Connect{"0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      Request::Stage{Change(Change::Configure{sample_target(), false}), "socks5://127.0.0.1:1080"},
      Request::Batch{{"t1", "t2"}},
      Request::Review{"t"},
      Request::Approve{"t", std::nullopt},
      Request::Approve{"t", sample_secrets()},
      Request::Cancel{"t"},
      Request::StageImport{sample_target(), sample_secrets(), "http://proxy.test:8080"},
      Request::CleanupComplete{"id", 0},
  };
}

// Profiles comes filled and empty, and the filled one ends with a default Profile, so that empty
// fields are covered too.
inline std::vector<Response> every_response() {
  return {
      Response::Ready{2},
      Response::Profiles{{Profile{sample_target(), 3, "ssh-ed25519 AAAAC3", true}, Profile{}}},
      Response::Profiles{},
      Response::Staged{"b9d7c6c0-4f4e-4c43-9d1e-1f2a3b4c5d6e"},
      Response::Review(sample_review(true)),
      Response::BatchReview{{sample_review(true), sample_review(false)}},
      Response::Complete{},
      Response::Connected{},
      Response::Error{"服务操作无效"},
  };
}

}  // namespace protocol::testing
