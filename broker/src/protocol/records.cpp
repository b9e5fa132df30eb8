/*
 * Turns the shared records into JSON objects and back. Writing appends to the caller's Writer, and
 * a record that holds another calls that one's serialize right after writing its key. Reading
 * matches the members against a field table through fields_of, takes the slots in table order and
 * fills a local record that is returned only when no step has failed. A Change needs one step
 * more, since its kind must be known before its fields can be matched. Field tables, slot numbers
 * and the order of the Change variant therefore have to be altered together.
 */
#include "protocol/records.h"

#include <array>

namespace protocol {

using common::fail;

namespace {
// The position in the table is the slot number used in deserialize_configure: 0 is target, 1 is
// replace_secret.
constexpr std::array<FieldSpec, 2> kConfigureFields{{{"target"}, {"replace_secret"}}};
// Shared by the delete and trust readers, whose fields are the same; only the kind tells the two
// apart.
constexpr std::array<FieldSpec, 1> kIdFields{{{"id"}}};
// The true marks target as the one field that may be missing, so slot 0 is the only one the Review
// reader tests before use. Making another field optional needs the same test there.
constexpr std::array<FieldSpec, 8> kReviewFields{{{"target", true},
                                                  {"ownerSid"},
                                                  {"change"},
                                                  {"revision"},
                                                  {"oldFingerprint"},
                                                  {"fingerprint"},
                                                  {"needsSecret"},
                                                  {"import"}}};
// Indexed by the variant's index when writing and searched when reading, so the order has to
// follow Change::Variant: a Delete has index 1 and is written as "delete".
constexpr std::array<std::string_view, 3> kChangeKinds{"configure", "delete", "trust"};
}  // namespace

// The keys written here have to stay those of kTargetFields. Its reader refuses other keys, so one
// added only here would make it turn down this output.
void Target::serialize(Writer &out) const {
  out.begin_object();
  out.key("id").string(id);
  out.key("host").string(host);
  out.key("port").unsigned_integer(port);
  out.key("username").string(username);
  out.key("privateKey").boolean(privateKey);
  out.end_object();
}

common::Result<Target> Target::deserialize_from_content(const Value &value) {
  auto slots = fields_of(value, kTargetFields, kTargetOtherKeys, "Target");
  if (!slots) return std::move(slots).take_error();
  auto &f = *slots;
  Target target;
  // The slots are pointers, used untested because kTargetFields has no optional field. The first
  // read that fails ends the function, so a half-filled Target is not returned.
  VARKO_READ_INTO(target.id, read_text(*f[0]));
  VARKO_READ_INTO(target.host, read_text(*f[1]));
  VARKO_READ_INTO(target.port, read_u16(*f[2]));
  VARKO_READ_INTO(target.username, read_text(*f[3]));
  VARKO_READ_INTO(target.privateKey, read_bool(*f[4]));
  return target;
}

common::Result<std::optional<Target>> Target::deserialize_optional_from_content(const Value &value) {
  // JSON null is a success that holds an empty optional, which callers can tell from the error
  // returned for a malformed target.
  if (value.is_null()) return std::optional<Target>();
  auto target = deserialize_from_content(value);
  if (!target) return std::move(target).take_error();
  return std::optional<Target>(std::move(*target));
}

// Both texts are passed on as views, so no plain std::string copy is made here. privateKey is the
// key text itself, unlike the boolean of the same name in Target.
void Secrets::serialize(Writer &out) const {
  out.begin_object();
  out.key("password").string(password.view());
  out.key("privateKey").string(privateKey.view());
  out.end_object();
}

common::Result<Secrets> Secrets::deserialize_from_content(const Value &value) {
  // A three-element array fails here, before either text is copied out.
  auto slots = fields_of(value, kSecretsFields, kSecretsOtherKeys, "Secrets");
  if (!slots) return std::move(slots).take_error();
  auto &f = *slots;
  Secrets secrets;  // on a failure below, its destructor wipes what was read
  VARKO_READ_INTO(secrets.password, read_secret_text(*f[0]));
  VARKO_READ_INTO(secrets.privateKey, read_secret_text(*f[1]));
  return secrets;
}

void Profile::serialize(Writer &out) const {
  out.begin_object();
  out.key("target");
  target.serialize(out);
  out.key("revision").unsigned_integer(revision);
  out.key("hostKey").string(hostKey);
  out.key("cleanupPending").boolean(cleanupPending);
  out.end_object();
}

// Unlisted keys are skipped at this level only. The nested target goes through Target's own
// reader, which refuses them, so an extra key inside target fails the whole profile.
common::Result<Profile> Profile::deserialize_from_content(const Value &value) {
  auto slots = fields_of(value, kProfileFields, kProfileOtherKeys, "Profile");
  if (!slots) return std::move(slots).take_error();
  auto &f = *slots;
  Profile profile;
  VARKO_READ_INTO(profile.target, Target::deserialize_from_content(*f[0]));
  VARKO_READ_INTO(profile.revision, read_u64(*f[1]));
  VARKO_READ_INTO(profile.hostKey, read_text(*f[2]));
  VARKO_READ_INTO(profile.cleanupPending, read_bool(*f[3]));
  return profile;
}

// The tag and the fields of the chosen variant share one flat object, as in
// {"kind":"delete","id":"a"}.
void Change::serialize(Writer &out) const {
  out.begin_object();
  out.key("kind").string(kChangeKinds[value.index()]);
  if (const auto *configure = std::get_if<Configure>(&value)) {
    out.key("target");
    configure->target.serialize(out);
    out.key("replace_secret").boolean(configure->replace_secret);
  } else if (const auto *del = std::get_if<Delete>(&value)) {
    out.key("id").string(del->id);
  } else {
    // Only Trust is left at this point. std::get throws on another alternative, so a new kind
    // needs its own branch above.
    out.key("id").string(std::get<Trust>(value).id);
  }
  out.end_object();
}

common::Result<std::size_t> Change::deserialize_kind(const Value &tag) {
  if (tag.is_unsigned()) {
    // The range is tested before the cast, so a huge number cannot be narrowed into a valid
    // position. With three kinds, 2 gives trust and 3 is an error.
    if (tag.as_unsigned() < kChangeKinds.size()) return static_cast<std::size_t>(tag.as_unsigned());
    return fail("Change: kind number out of range");
  }
  if (!tag.is_string()) return fail("Change: kind must be a name or a position");
  for (std::size_t i = 0; i < kChangeKinds.size(); ++i)
    if (tag.as_string() == kChangeKinds[i]) return i;
  return fail("Change: unknown kind");
}

// Receives the fields that split_tag has set apart from the tag, which is why kind is not in the
// table although other keys are refused.
common::Result<Change> Change::deserialize_configure(const FieldSource &fields) {
  auto slots = fields_of(fields, kConfigureFields, OtherKeys::Refuse, "Change::Configure");
  if (!slots) return std::move(slots).take_error();
  Configure configure;
  VARKO_READ_INTO(configure.target, Target::deserialize_from_content(*(*slots)[0]));
  VARKO_READ_INTO(configure.replace_secret, read_bool(*(*slots)[1]));
  return Change(std::move(configure));
}

common::Result<Change> Change::deserialize_delete(const FieldSource &fields) {
  auto slots = fields_of(fields, kIdFields, OtherKeys::Refuse, "Change::Delete");
  if (!slots) return std::move(slots).take_error();
  Delete del;
  VARKO_READ_INTO(del.id, read_text(*(*slots)[0]));
  return Change(std::move(del));
}

common::Result<Change> Change::deserialize_trust(const FieldSource &fields) {
  auto slots = fields_of(fields, kIdFields, OtherKeys::Refuse, "Change::Trust");
  if (!slots) return std::move(slots).take_error();
  Trust trust;
  VARKO_READ_INTO(trust.id, read_text(*(*slots)[0]));
  // Delete and Trust both hold just an id, so the static type of the local decides which
  // alternative the returned Change carries.
  return Change(std::move(trust));
}

common::Result<Change> Change::deserialize_from_content(const Value &value) {
  auto tagged = split_tag(value, "kind");
  if (!tagged) return std::move(tagged).take_error();
  auto kind = deserialize_kind(*tagged->tag);
  if (!kind) return std::move(kind).take_error();
  switch (*kind) {
    case 0:
      return deserialize_configure(tagged->fields);
    case 1:
      return deserialize_delete(tagged->fields);
    // Stands for position 2, as deserialize_kind returns nothing above it. A fourth kind would
    // land here too until it gets its own case.
    default:
      return deserialize_trust(tagged->fields);
  }
}

void Review::serialize(Writer &out) const {
  out.begin_object();
  out.key("target");
  // An absent target is written as null rather than left out, so the key is present in both cases.
  if (target)
    target->serialize(out);
  else
    out.null();
  out.key("ownerSid").string(ownerSid);
  out.key("change");
  change.serialize(out);
  out.key("revision").unsigned_integer(revision);
  out.key("oldFingerprint").string(oldFingerprint);
  out.key("fingerprint").string(fingerprint);
  out.key("needsSecret").boolean(needsSecret);
  out.key("import").boolean(import);
  out.end_object();
}

common::Result<Review> Review::deserialize_from_content(const Value &value) {
  auto slots = fields_of(value, kReviewFields, OtherKeys::Skip, "Review");
  if (!slots) return std::move(slots).take_error();
  auto &f = *slots;
  Review review;
  // A missing key leaves the target empty, and so does an explicit null, which the optional reader
  // handles. Both forms are therefore accepted.
  if (f[0]) VARKO_READ_INTO(review.target, Target::deserialize_optional_from_content(*f[0]));
  VARKO_READ_INTO(review.ownerSid, read_text(*f[1]));
  // The Skip above does not reach into the change: its readers refuse unknown keys, and one such
  // key fails the whole review.
  VARKO_READ_INTO(review.change, Change::deserialize_from_content(*f[2]));
  VARKO_READ_INTO(review.revision, read_u64(*f[3]));
  VARKO_READ_INTO(review.oldFingerprint, read_text(*f[4]));
  VARKO_READ_INTO(review.fingerprint, read_text(*f[5]));
  VARKO_READ_INTO(review.needsSecret, read_bool(*f[6]));
  VARKO_READ_INTO(review.import, read_bool(*f[7]));
  return review;
}

}  // namespace protocol
