#pragma once
// What the approval window says about the staged changes.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"

namespace dialog {

bool is_delete(const protocol::Review &review);
bool is_trust(const protocol::Review &review);
// The first review is a configure whose target logs in with a private key.
bool uses_private_key(const protocol::Review &review);

// The confirm button's label and the summary line.
std::string confirm_label(const std::vector<protocol::Review> &reviews);
// The heading of one card of a batch.
std::string review_label(const protocol::Review &review);
// The closing note under the content.
std::string closing_note(const std::vector<protocol::Review> &reviews);

// Names typed by other people (host, user and account names) are shown with
// every control, bidirectional-control and zero-width character written out
// as <U+XXXX>, so that nothing in them can hide or reorder what is shown.
std::string visible_text(std::string_view text);

// The account that owns the change, from the first review's owner SID.
std::string owner_account(const protocol::Review &review);

}  // namespace dialog
