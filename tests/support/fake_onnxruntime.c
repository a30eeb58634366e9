/* A stand-in for the model runtime's library, for the tests of its loading:
   it exports OrtGetApiBase with the version text KIVO_FAKE_VERSION, and a
   function table holding only what the load-time self-test calls. With
   KIVO_FAKE_WRONG_TABLE its status messages come back wrong; with
   KIVO_FAKE_NO_TABLE it offers no table; with KIVO_FAKE_NO_BASE it exports
   nothing of the runtime. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef KIVO_FAKE_NO_BASE

struct Status {
  char message[64];
};

static void* create_status(int code, const char* message) {
  (void)code;
  struct Status* s = calloc(1, sizeof *s);
  strncpy(s->message, message, sizeof s->message - 1);
  return s;
}

static const char* error_message(const void* status) {
#ifdef KIVO_FAKE_WRONG_TABLE
  (void)status;
  return "something else";
#else
  return ((const struct Status*)status)->message;
#endif
}

static void release_status(void* status) { free(status); }

typedef void (*Function)(void);
static Function table[101];

static const void* get_api(uint32_t version) {
#ifdef KIVO_FAKE_NO_TABLE
  (void)version;
  (void)table;
  (void)create_status;
  (void)error_message;
  (void)release_status;
  return NULL;
#else
  if (version > 17) return NULL;
  table[0] = (Function)create_status;
  table[2] = (Function)error_message;
  table[93] = (Function)release_status;
  return table;
#endif
}

static const char* version_string(void) { return KIVO_FAKE_VERSION; }

struct ApiBase {
  const void* (*get_api)(uint32_t);
  const char* (*get_version_string)(void);
};

static const struct ApiBase base = {get_api, version_string};

const struct ApiBase* OrtGetApiBase(void) { return &base; }

#else
int kivo_fake_nothing(void) { return 0; }
#endif
