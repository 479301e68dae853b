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

#include "server/validator.hpp"

namespace tolvu::models {

void InitRequestValidators();

const server::Validator& CloudJoinValidator();
const server::Validator& CloudLeaveValidator();
const server::Validator& ApiTokenCreateValidator();
const server::Validator& ApiTokenUpdateValidator();
const server::Validator& DnsCreateValidator();
const server::Validator& DnsUpdateValidator();
const server::Validator& DnsRecordCreateValidator();
const server::Validator& DnsRecordUpdateValidator();
const server::Validator& VolumeCreateValidator();
const server::Validator& VolumeUpdateValidator();

}  // namespace tolvu::models
