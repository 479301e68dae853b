/*
 * Holds the process-wide build information and completes it at start. The constants are fixed at
 * compile time, the version through TOLVU_VERSION and the environment through TOLVU_DEV_BUILD, and
 * are copied into the BuildInfo strings during static initialisation. InitBuildInfo then derives
 * the server header and the licence text from those strings, so both stay empty until it has run.
 */
#include "foundation/build_info.hpp"

#include "tolvu_version.hpp"

namespace tolvu {
namespace {

// The compiler joins these literals into one string, so each piece but the last must end in a
// space or the words at the seam run together.
constexpr const char* kApiDescription =
    "Tolvu is the orchestration daemon of the Molvex platform. This API manages one server and the cluster "
    "it belongs to: reverse proxies, TLS certificates, DNS zones, web application firewall rules, container "
    "applications called serverlets, networks, volumes, cron jobs, API tokens, and the replicated database.";

// Licence terms printed by the license command; "{{version}}" is filled in at start.
constexpr const char* kLicenseTemplate =
    R"LICENSE(Molvex Tolvu {{version}} - Software Licence Terms. Copyright (c) Molvex. All rights reserved.
These terms govern your use of Molvex Tolvu (the "Software"), the daemon and command-line client
that run and manage the servers of the Molvex platform. By installing, copying or running the
Software you accept these terms on behalf of yourself and of the organisation you act for. If
you do not accept them, do not install, copy or run the Software.
1. Grant. Molvex grants you a non-exclusive, non-transferable and revocable licence to install
and run the Software on servers that you own or control, for the purpose of operating your own
services and the services you provide to your customers.
2. Restrictions. You may not sell, rent, lease, sublicense or redistribute the Software, or
offer it to third parties as a hosted product of its own. You may not remove or alter any notice
of copyright, trademark or licence in it. You may not reverse engineer, decompile or disassemble
the Software, except to the extent that the law applicable to you allows this despite this
restriction. Any copy you make must carry these terms.
3. Hosted services. Some features connect the Software to services that Molvex hosts, such as
Molvex Cloud. Those services are governed by their own terms of service. Molvex may change,
suspend or end any hosted service at any time; the features of the Software that do not depend
on it keep working. Your use of a hosted service may end if you break its terms.
4. Your data. The Software stores configuration, logs, certificates and database records on your
servers. You remain responsible for that data, for its backups, and for the security of the
servers, keys and tokens that you use with the Software. Molvex receives no part of it unless
you link a server to a hosted service, and then only what that service needs to work, as its own
terms describe.
5. Components and updates. The Software contains open-source libraries, each under its own
licence; their notices are shipped with the Software, and nothing in these terms limits the
rights that those licences give you. Molvex may offer updates of the Software. Updates are
covered by these terms unless they come with terms of their own, and an update may change or
remove features.
6. No warranty. THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A
PARTICULAR PURPOSE AND NON-INFRINGEMENT. THE ENTIRE RISK AS TO ITS USE IS WITH YOU.
7. Limitation of liability. TO THE EXTENT PERMITTED BY LAW, MOLVEX SHALL NOT BE LIABLE FOR ANY
INDIRECT, INCIDENTAL, SPECIAL OR CONSEQUENTIAL DAMAGES, OR FOR ANY LOSS OF DATA, PROFITS OR
REVENUE, ARISING OUT OF OR IN CONNECTION WITH THE USE OF THE SOFTWARE.
8. Evaluation copies. A copy of the Software given to you for evaluation may be used only to
assess whether it suits your needs, on servers that carry no production traffic, for the period
stated when it was given to you or, where none was stated, for thirty days.
9. Export and feedback. You will comply with the export control and sanctions laws that apply to
the Software and to your use of it, and you will not run it in, or make it available to, any
country, person or entity where those laws forbid this. If you send Molvex suggestions or
reports about the Software, Molvex may use them freely and without obligation to you.
10. Termination. This licence ends automatically if you break these terms. You must then stop
using the Software and delete every copy of it in your possession or control.
11. Law. These terms are governed by the law of the country in which Molvex has its registered
office, without regard to its rules on conflict of laws.
)LICENSE";

// Development builds (TOLVU_DEV_BUILD) enable the debug plugin's routes.
#if defined(TOLVU_DEV_BUILD)
constexpr const char* kEnvironment = "development";
#else
// The branch taken when TOLVU_DEV_BUILD is not defined, so a build that sets nothing reports
// production.
constexpr const char* kEnvironment = "production";
#endif

}  // namespace

// Filled by position: the values must follow the member order of BuildInfoData. As the members are
// strings throughout, two swapped entries would still compile. The last two are the derived
// fields, empty until InitBuildInfo. Static objects of other source files may be constructed
// before this one, so their constructors must not read it.
BuildInfoData BuildInfo{
    "Tolvu",
    "Molvex Tolvu - The Cloud Orchestrator",
    TOLVU_VERSION,
    kEnvironment,
    "Tolvu API",
    kApiDescription,
    kLicenseTemplate,
    "",
    "",
};

// Writes the shared object without a lock, so it has to finish before other threads read
// BuildInfo. A second call gives the same result, because both fields are rebuilt from members
// that it does not change.
void InitBuildInfo() {
  // With version 1.2.0 this gives "Molvex Tolvu/1.2.0".
  BuildInfo.ServerHeader = "Molvex " + BuildInfo.ProductName + "/" + BuildInfo.Version;
  // Works on a copy, which leaves the placeholders in LicenseTemplate for a later call.
  std::string text = BuildInfo.LicenseTemplate;
  const std::string ph = "{{version}}";
  // The search goes on behind the inserted version, not at its start, so a version that itself
  // held the placeholder could not loop forever. In the first line the placeholder stands at
  // offset 13; with the five characters of 1.2.0 put in, the next search starts at 18.
  for (size_t pos = text.find(ph); pos != std::string::npos; pos = text.find(ph, pos + BuildInfo.Version.size()))
    text.replace(pos, ph.size(), BuildInfo.Version);
  BuildInfo.LicenseText = text;
}

}  // namespace tolvu
