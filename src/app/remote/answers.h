#pragma once
// The shapes of the support server's JSON answers, as this client reads them.
// Members missing from an answer keep their defaults.

#include <string>
#include <vector>

#include "app/remote/operations.h"

namespace velkor {

// The envelope of every JSON answer.
struct ApiEnvelope {
    bool OK = false;
    std::string Error;
};
template <class F>
void fields(F& f, ApiEnvelope& r) {
    f("ok", r.OK);
    f("error", r.Error);
}

struct EnrollKeyAnswer {
    std::string enrollKey;
};
template <class F>
void fields(F& f, EnrollKeyAnswer& r) {
    f("enrollKey", r.enrollKey);
}

struct EnrollAnswer {
    std::string token;
};
template <class F>
void fields(F& f, EnrollAnswer& r) {
    f("token", r.token);
}

struct CatalogAnswer {
    std::vector<CatalogPkg> packages;
};
template <class F>
void fields(F& f, CatalogAnswer& r) {
    f("packages", r.packages);
}

struct JobsAnswer {
    std::vector<Job> jobs;
};
template <class F>
void fields(F& f, JobsAnswer& r) {
    f("jobs", r.jobs);
}

} // namespace velkor
