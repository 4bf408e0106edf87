# The build identity and the deployment settings. Every value that names this build or an outside
# service is a cache variable here and reaches the code only through the generated header
# "support/build_identity.h". Every outside service defaults to loopback, so that neither a test
# nor a development run ever contacts a host outside this computer.

set(QV_VERSION "1.1.0" CACHE STRING "Application version")
set(QV_BUILD_NUMBER 17 CACHE STRING "Build number (innerVersion)")
set(QV_CHANNEL "stable" CACHE STRING "Update channel")
set(QV_ENVIRONMENT "production" CACHE STRING "Service environment")

set(QV_ORIGIN_PRODUCTION_GLOBAL "https://localhost:47801" CACHE STRING "Account service origin: production, global market")
set(QV_ORIGIN_PRODUCTION_CN "https://localhost:47802" CACHE STRING "Account service origin: production, CN market")
set(QV_ORIGIN_PRE_RELEASE "https://localhost:47803" CACHE STRING "Account service origin: pre-release")
set(QV_ORIGIN_TEST "https://localhost:47804" CACHE STRING "Account service origin: test")
set(QV_PRODUCTION_AUTH_ORIGINS "" CACHE STRING "Further trusted authorization-page origins in production (semicolon list)")
set(QV_PRODUCT_WEBSITE "https://localhost:47805/" CACHE STRING "The product's web site, opened in the browser from the Help menu")
# Outside origins the page's content security policy admits (blank-separated, none by default):
# frames (the account provider's sign-in, document and drive pages) and scripts (its API script,
# static content and tag manager). web/scripts/policy.ts reads the same names from the
# environment for Vite's development server.
set(QV_FRAME_ORIGINS "" CACHE STRING "Outside frame origins of the content security policy (blank-separated)")
set(QV_SCRIPT_ORIGINS "" CACHE STRING "Outside script origins of the content security policy (blank-separated)")

# Secrets and keys are never in the source tree: supply them to the build.
set(QV_GUEST_SIGNING_KEY "" CACHE STRING "Guest-signing key shared with the account service (blank: guest sign-in off)")
set(QV_UPDATER_PUBKEY "" CACHE STRING "Minisign public key of update packages (Base64 of the two-line key file)")

configure_file(${CMAKE_SOURCE_DIR}/src/support/build_identity.h.in
               ${CMAKE_BINARY_DIR}/generated/support/build_identity.h @ONLY)
