// What the job calls of the C interface share: refusing a call with a text,
// and storing a copied text under the setter rule.
#pragma once

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/exception.h"

namespace quarlo::capi {

// A call without a job: logged (there is no login to hold a text); 4.
int refuse_without_job(char const* call) noexcept;

// The check rule for a refused argument: the formatted text becomes the
// login's last-error text; 4.
int refuse(_QuarloJob* job, char const* format, ...) noexcept QZ_PRINTF(2, 3);

// Stores a copy of a non-null text through store(text) under the setter
// rule: 0; 5 when the copy cannot be made; 7 for anything else. A null
// text or job is refused with 4.
template <class Store>
int store_text(_QuarloJob* job, char const* call, char const* text, Store&& store) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    if (text == nullptr) return refuse(job, "%s: a text is required", call);
    return guarded(job, Rule::Setter, [&] {
        store(text);
        return static_cast<int>(kOk);
    });
}

// The same for a text field of the job.
inline int store_text(_QuarloJob* job, char const* call, char const* text, JobText _QuarloJob::*field) noexcept {
    return store_text(job, call, text, [&](char const* t) { (job->*field).set(t); });
}

}  // namespace quarlo::capi
