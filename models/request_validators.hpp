#pragma once
// The process-wide request validators the API handlers check bodies with.
// Built on first use (InitRequestValidators builds them all at start, before
// any plugin runs) and read-only afterwards, so handlers share them without
// locking:
//
//   auto body = models::VolumeCreateValidator().ValidateRequest(ctx.request());
//   if (!body) return ctx.Error(body.error().message(), 400);
//
// DNS record bodies: the value check of a record type applies whatever the
// case of the "type" sent ("a" is checked as "A").

#include "api/validator.hpp"

namespace tolvu::models {

void InitRequestValidators();

const api::Validator& CloudJoinValidator();
const api::Validator& CloudLeaveValidator();
const api::Validator& ApiTokenCreateValidator();
const api::Validator& ApiTokenUpdateValidator();
const api::Validator& DnsCreateValidator();
const api::Validator& DnsUpdateValidator();
const api::Validator& DnsRecordCreateValidator();
const api::Validator& DnsRecordUpdateValidator();
const api::Validator& VolumeCreateValidator();
const api::Validator& VolumeUpdateValidator();

}  // namespace tolvu::models
