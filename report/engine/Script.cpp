/*
 * Runs report scripts and expressions in an embedded Lua state that has only the base, table,
 * string, math and utf8 libraries and no file or loading globals. Names a script does not define
 * resolve through the global table's metatable. A bound data set yields a proxy whose fields are
 * read from its IFieldSource, and a builtin or registered function yields a closure that converts
 * arguments to Value and back. Run and Eval go through Load and Call, inside which a watchdog
 * thread's deadline and the allocator's memory limit can stop the script. ThrowError turns any
 * failure into EScriptError.
 */
#include "report/engine/Script.h"

#include <lua.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/DXLogger.h"
#include "common/TextUtil.h"

namespace tarvo::report {

namespace {

// This is the registry key of a light userdata pointing at the engine; Self reads it back in C
// functions, which get only the lua_State.
const char* const kSelfKey = "tarvo.engine";
const char* const kDateTimeMeta = "tarvo.DateTime";
// This is the registry key of the table that holds each bound data set's proxy under its
// upper-case name.
const char* const kDataSetsKey = "tarvo.datasets";

// Raises a Lua error with `message` after every C++ object of the caller is
// gone: the caller returns RaiseLater(L, msg) only from outside its try scope.
int RaiseMessage(lua_State* L, std::string& message) {
  // lua_error does not return, so the caller's string would keep its heap buffer; swapping in an
  // empty string frees it once the text is on the Lua stack.
  lua_pushlstring(L, message.data(), message.size());
  std::string().swap(message);
  return lua_error(L);
}

const char* const kTimeMessage =
    "Skriptlaufzeit \xC3\xBC"
    "berschritten";

// This is one action for every engine in the process; null means EndProcess.
std::atomic<ScriptEngine::StuckAction> g_stuckAction{nullptr};

// The default stuck action: the worker cannot get the call back, so the
// job ends here, its reason in the log.
void EndProcess(const std::string& message) {
  TLevelLogger().LogError("Printing Error: " + message);
  std::fprintf(stderr, "tarvoreport: %s\n", message.c_str());
  try {
    TDXLogger::Finalize();
  } catch (...) {
  }
  std::fflush(nullptr);
  // _exit skips destructors and exit handlers, so the log is finalized and every stream flushed
  // just before.
  _exit(0);
}

int DateField(lua_State* L, int index, const char* name) {
  lua_getfield(L, index, name);
  // A missing or non-numeric field reads as 0.
  int v = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return v;
}

}  // namespace

void FunctionRegistry::Add(ScriptFunction f) {
  // Names are compared in ASCII upper case: adding "Sum" after "SUM" replaces the earlier function
  // in its slot, so the indexes in byUpperName_ stay valid.
  const std::string key = AsciiUpper(f.name);
  auto it = byUpperName_.find(key);
  if (it != byUpperName_.end()) {
    functions_[it->second] = std::move(f);
    return;
  }
  byUpperName_[key] = functions_.size();
  // Appending may move the vector's elements, so a pointer from Find lasts only until the next new
  // name is added.
  functions_.push_back(std::move(f));
}

const ScriptFunction* FunctionRegistry::Find(const std::string& name) const {
  auto it = byUpperName_.find(AsciiUpper(name));
  return it == byUpperName_.end() ? nullptr : &functions_[it->second];
}

ScriptEngine::ScriptEngine(const FormatSettings& fs, const FunctionRegistry* functions)
    : L_(lua_newstate(&ScriptEngine::Allocate, this)), fs_(fs), functions_(functions) {
  if (!L_) throw EScriptError("Lua: kein Speicher");
  // Only libraries without access to files or processes.
  const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},
                           {LUA_TABLIBNAME, luaopen_table},
                           {LUA_STRLIBNAME, luaopen_string},
                           {LUA_MATHLIBNAME, luaopen_math},
                           {LUA_UTF8LIBNAME, luaopen_utf8}};
  for (const auto& lib : libs) {
    luaL_requiref(L_, lib.name, lib.func, 1);
    lua_pop(L_, 1);
  }
  // Setting these globals to nil before any script runs leaves scripts no way to load code or
  // files or to drive the collector.
  for (const char* unsafe : {"dofile", "loadfile", "load", "require", "collectgarbage"}) {
    lua_pushnil(L_);
    lua_setglobal(L_, unsafe);
  }
  lua_pushlightuserdata(L_, this);
  lua_setfield(L_, LUA_REGISTRYINDEX, kSelfKey);
  lua_newtable(L_);
  lua_setfield(L_, LUA_REGISTRYINDEX, kDataSetsKey);

  luaL_newmetatable(L_, kDateTimeMeta);
  lua_pushcfunction(L_, &ScriptEngine::DateTimeToString);
  lua_setfield(L_, -2, "__tostring");
  lua_pop(L_, 1);

  // The __index function is consulted only for names the global table lacks, so a script's own
  // global hides a data set or function of the same name.
  lua_pushglobaltable(L_);
  lua_newtable(L_);
  lua_pushcfunction(L_, &ScriptEngine::GlobalIndex);
  lua_setfield(L_, -2, "__index");
  lua_setmetatable(L_, -2);
  lua_pop(L_, 1);

  lua_pushcfunction(L_, &ScriptEngine::CancelFn);
  lua_setglobal(L_, "Cancel");
  // The first deadline, 60 s from construction, is set before the watchdog starts, so Watch finds
  // one at once.
  SetTimeLimit(std::chrono::seconds(60));
  watchdog_ = std::thread([this] { Watch(); });
}

void ScriptEngine::SetTimeLimit(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(watchMutex_);
    // A new deadline counts from now: a 500 ms limit set at t expires at t + 500 ms, however long
    // earlier calls ran.
    deadline_ = std::chrono::steady_clock::now() + limit;
    limit_ = limit;
    expired_ = false;
  }
  // Removing the hook and clearing expired_ let scripts run again after a timeout, and the notify
  // makes Watch re-read the deadline.
  lua_sethook(L_, nullptr, 0, 0);
  watchWake_.notify_all();
}

void ScriptEngine::SetMemoryLimit(size_t bytes) { memoryLimit_ = bytes; }

void ScriptEngine::SetStuckAction(StuckAction action) { g_stuckAction = action; }

// The watchdog: at the deadline it turns on a hook that fires at the next
// Lua instruction (lua_sethook may be called from another thread) and
// makes the allocator refuse; a call still running kStuckGrace later is
// beyond reach.
void ScriptEngine::Watch() {
  std::unique_lock lock(watchMutex_);
  while (!watchStop_) {
    if (expired_) {
      // After a timeout nothing more happens until SetTimeLimit clears expired_ or the engine
      // stops.
      watchWake_.wait(lock, [&] { return watchStop_ || !expired_; });
      continue;
    }
    const auto deadline = deadline_;
    // The predicate is true when the deadline moved or the engine stops, and the loop then starts
    // over; a false result means the deadline passed.
    if (watchWake_.wait_until(lock, deadline, [&] { return watchStop_ || deadline_ != deadline; })) continue;
    expired_ = true;
    lua_sethook(L_, &ScriptEngine::TimeHook, LUA_MASKCOUNT, 1);
    // With busy_ at zero no call is running; the hook stays set and the loop waits for
    // SetTimeLimit or the end.
    if (busy_ == 0) continue;
    if (watchWake_.wait_for(lock, kStuckGrace, [&] { return watchStop_ || busy_ == 0 || !expired_; })) continue;
    const std::string message = std::string(kTimeMessage) + " (" + std::to_string(limit_.count()) +
                                " ms): eine Bibliotheksfunktion des Skripts l\xC3\xA4uft noch " +
                                std::to_string(kStuckGrace.count()) + " ms nach der Grenze; der Auftrag wird beendet";
    StuckAction action = g_stuckAction.load();
    // The lock is dropped while the action runs, so SetTimeLimit and the destructor are not held
    // up by it.
    lock.unlock();
    (action ? action : &EndProcess)(message);
    lock.lock();
    // A test's action returns: wait for the call to end or the engine to go.
    watchWake_.wait(lock, [&] { return watchStop_ || !expired_; });
  }
}

void ScriptEngine::TimeHook(lua_State* L, lua_Debug*) {
  ScriptEngine* self = Self(L);
  // Outside Load and Call no protected call would catch the error, so the hook raises only while
  // guarded_ is above zero.
  if (self->expired_ && self->guarded_ > 0) luaL_error(L, "%s", kTimeMessage);
}

// Only errors inside a protected call reach the caller; one raised
// outside (the engine setting a global) would end the process. The limits
// act inside protected calls only.
int ScriptEngine::Load(const std::string& code, const char* chunk) {
  ++guarded_;
  const int rc = luaL_loadbuffer(L_, code.data(), code.size(), chunk);
  --guarded_;
  return rc;
}

int ScriptEngine::Call() {
  ++guarded_;
  // The call takes no arguments, one result and no message handler; on failure the error value
  // stays on the stack for ThrowError.
  const int rc = lua_pcall(L_, 0, 1, 0);
  --guarded_;
  return rc;
}

void* ScriptEngine::Allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* self = static_cast<ScriptEngine*>(ud);
  // Lua passes the block's type instead of its size for a new block.
  const size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    self->memory_ -= old;
    return nullptr;
  }
  // Only growth inside a guarded call is checked; the engine's own allocations outside one never
  // fail for the limits.
  if (nsize > old && self->guarded_ > 0) {
    // Growth past the limit or after the deadline fails (Lua raises "not
    // enough memory", reported with its cause); shrinking never does.
    if (self->expired_) return nullptr;
    // The room left is the limit minus the use, taken as zero once the use is past the limit. With
    // 64 MiB allowed and 63 MiB used, growing a block by 2 MiB is refused.
    if (nsize - old > self->memoryLimit_ - std::min(self->memory_, self->memoryLimit_)) {
      // Only the first refusal is logged until ThrowError clears memoryRefused_.
      if (!self->memoryRefused_)
        TLevelLogger().LogError(
            "Skriptspeicher \xC3\xBC"
            "berschritten: " +
            std::to_string(nsize - old) + " Bytes mehr als die Grenze von " + std::to_string(self->memoryLimit_ >> 20) +
            " MiB erlaubt");
      self->memoryRefused_ = true;
      return nullptr;
    }
  }
  void* p = std::realloc(ptr, nsize);
  // memory_ changes only when realloc succeeds, so a failed request leaves the count as it was.
  if (p) self->memory_ = self->memory_ - old + nsize;
  return p;
}

void ScriptEngine::ThrowError(int top) {
  std::string msg = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "Lua-Fehler";
  // The stack returns to its height before the load or call, which drops the error value.
  lua_settop(L_, top);
  // After the deadline any error, whatever its text, is reported as the time limit.
  if (expired_) {
    msg = std::string(kTimeMessage) + " (" + std::to_string(limit_.count()) + " ms)";
    TLevelLogger().LogError("Skript angehalten: " + msg);
  } else if (memoryRefused_ && msg.find("not enough memory") != std::string::npos) {
    memoryRefused_ = false;
    // Library buffers grow through the allocator directly, without Lua's
    // collection on failure: the failed script's garbage goes now.
    lua_gc(L_, LUA_GCCOLLECT);
    msg =
        "Skriptspeicher \xC3\xBC"
        "berschritten (h\xC3\xB6"
        "chstens " +
        std::to_string(memoryLimit_ >> 20) + " MiB)";
  }
  throw EScriptError(msg);
}

ScriptEngine::~ScriptEngine() {
  {
    std::lock_guard lock(watchMutex_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  // The watchdog is joined before lua_close because it calls lua_sethook on L_.
  watchdog_.join();
  lua_close(L_);
}

ScriptEngine* ScriptEngine::Self(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kSelfKey);
  auto* self = static_cast<ScriptEngine*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return self;
}

void ScriptEngine::Push(const Value& v) {
  if (v.IsNull())
    lua_pushnil(L_);
  else if (v.IsText())
    lua_pushlstring(L_, v.Text().data(), v.Text().size());
  else if (v.IsInteger())
    lua_pushinteger(L_, v.Integer());
  else if (v.IsFloat())
    lua_pushnumber(L_, v.Float());
  else if (v.IsBool())
    lua_pushboolean(L_, v.Bool());
  else if (v.IsBytes())
    lua_pushlstring(L_, v.BytesData().data(), v.BytesData().size());
  else {
    const DateTime& d = v.AsDateTimeValue();
    // Any value not matched above is taken as a date and time: a table of seven integer fields
    // with the DateTime metatable, which ToValue recognises on the way back.
    lua_createtable(L_, 0, 7);
    const std::pair<const char*, int> fields[] = {{"year", d.year},       {"month", d.month}, {"day", d.day},
                                                  {"hour", d.hour},       {"min", d.minute},  {"sec", d.second},
                                                  {"msec", d.millisecond}};
    for (const auto& [name, value] : fields) {
      lua_pushinteger(L_, value);
      lua_setfield(L_, -2, name);
    }
    luaL_setmetatable(L_, kDateTimeMeta);
  }
}

Value ScriptEngine::ToValue(int index) {
  // The index is made absolute because the checks below push onto the stack and would shift a
  // relative index.
  index = lua_absindex(L_, index);
  switch (lua_type(L_, index)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return {};
    case LUA_TBOOLEAN:
      return Value(static_cast<bool>(lua_toboolean(L_, index)));
    case LUA_TNUMBER:
      // Lua's integer subtype becomes int64_t and any other number becomes double, so 3 and 3.0
      // give different Values.
      if (lua_isinteger(L_, index)) return Value(static_cast<int64_t>(lua_tointeger(L_, index)));
      return Value(static_cast<double>(lua_tonumber(L_, index)));
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L_, index, &n);
      return Value(std::string(s, n));
    }
    case LUA_TTABLE:
      if (lua_getmetatable(L_, index)) {
        luaL_getmetatable(L_, kDateTimeMeta);
        // The metatable is compared by identity with the registered one, so a table that merely
        // holds year, month and day fields becomes text.
        bool isDate = lua_rawequal(L_, -1, -2);
        lua_pop(L_, 2);
        if (isDate) {
          DateTime d;
          d.year = DateField(L_, index, "year");
          d.month = DateField(L_, index, "month");
          d.day = DateField(L_, index, "day");
          d.hour = DateField(L_, index, "hour");
          d.minute = DateField(L_, index, "min");
          d.second = DateField(L_, index, "sec");
          d.millisecond = DateField(L_, index, "msec");
          return Value(d);
        }
      }
      [[fallthrough]];
    default: {
      size_t n = 0;
      // Other tables, functions and userdata become their luaL_tolstring text, using __tostring
      // when present; the pushed string is popped after it is copied.
      const char* s = luaL_tolstring(L_, index, &n);
      std::string text(s, n);
      lua_pop(L_, 1);
      return Value(text);
    }
  }
}

int ScriptEngine::DateTimeToString(lua_State* L) {
  ScriptEngine* self = Self(L);
  Value v = self->ToValue(1);
  std::string text = v.ToText(self->fs_);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int ScriptEngine::CancelFn(lua_State* L) {
  Self(L)->cancelled_ = true;
  return 0;
}

int ScriptEngine::GlobalIndex(lua_State* L) {
  // A non-string key gives nil, as does any name that is neither a data set nor a function.
  if (lua_type(L, 2) != LUA_TSTRING) return 0;
  ScriptEngine* self = Self(L);
  const std::string key = AsciiUpper(lua_tostring(L, 2));
  if (self->dataSets_.count(key)) {
    lua_getfield(L, LUA_REGISTRYINDEX, kDataSetsKey);
    lua_getfield(L, -1, key.c_str());
    return 1;
  }
  // The closure carries the upper-case name as its upvalue, and CallFunction looks it up again on
  // each call, builtins before the registry.
  if (self->builtins_.count(key) || (self->functions_ && self->functions_->Find(key))) {
    lua_pushstring(L, key.c_str());
    lua_pushcclosure(L, &ScriptEngine::CallFunction, 1);
    return 1;
  }
  return 0;
}

int ScriptEngine::DataSetIndex(lua_State* L) {
  auto* source = static_cast<const IFieldSource*>(lua_touserdata(L, lua_upvalueindex(1)));
  ScriptEngine* self = Self(L);
  std::string error;
  {
    try {
      // luaL_tolstring pushes the key's text, so fields are looked up by their upper-case name;
      // the pop restores the stack.
      std::string field = AsciiUpper(luaL_tolstring(L, 2, nullptr));
      lua_pop(L, 1);
      Value v = source->Field(field);
      self->Push(v);
      return 1;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  return RaiseMessage(L, error);
}

int ScriptEngine::CallFunction(lua_State* L) {
  ScriptEngine* self = Self(L);
  std::string error;
  {
    try {
      const std::string name = lua_tostring(L, lua_upvalueindex(1));
      std::vector<Value> args;
      const int n = lua_gettop(L);
      // Arguments are converted from the first to the last on the stack, and a nil argument
      // becomes a null Value.
      for (int i = 1; i <= n; ++i) args.push_back(self->ToValue(i));
      Value result;
      auto b = self->builtins_.find(name);
      if (b != self->builtins_.end()) {
        result = b->second(args);
      } else {
        result = self->functions_->Find(name)->call(args);
      }
      self->Push(result);
      return 1;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  return RaiseMessage(L, error);
}

void ScriptEngine::SetGlobal(const std::string& name, const Value& value) {
  Push(value);
  // lua_setglobal stores in the global table itself, so GlobalIndex is not consulted and the value
  // hides any data set or function of that name.
  lua_setglobal(L_, name.c_str());
}

Value ScriptEngine::GetGlobal(const std::string& name) {
  lua_getglobal(L_, name.c_str());
  Value v = ToValue(-1);
  lua_pop(L_, 1);
  return v;
}

void ScriptEngine::BindDataSet(const std::string& name, const IFieldSource* source) {
  const std::string key = AsciiUpper(name);
  // Only the pointer is kept, and DataSetIndex reads the source on every field access.
  dataSets_[key] = source;
  lua_getfield(L_, LUA_REGISTRYINDEX, kDataSetsKey);
  // The proxy table gets a metatable whose __index closure holds the source, so indexing the proxy
  // calls DataSetIndex. The proxy goes into the data-set table under the upper-case key.
  lua_newtable(L_);
  lua_newtable(L_);
  lua_pushlightuserdata(L_, const_cast<IFieldSource*>(source));
  lua_pushcclosure(L_, &ScriptEngine::DataSetIndex, 1);
  lua_setfield(L_, -2, "__index");
  lua_setmetatable(L_, -2);
  lua_setfield(L_, -2, key.c_str());
  lua_pop(L_, 1);
  // The name as written is a plain global too, unless a script took it.
  lua_getfield(L_, LUA_REGISTRYINDEX, kDataSetsKey);
  lua_getfield(L_, -1, key.c_str());
  lua_setglobal(L_, name.c_str());
  lua_pop(L_, 1);
}

void ScriptEngine::AddBuiltin(const std::string& name, std::function<Value(const std::vector<Value>&)> fn) {
  builtins_[AsciiUpper(name)] = std::move(fn);
}

Value ScriptEngine::Run(const std::string& code, const std::string& chunkName) {
  Busy busy(*this);
  const int top = lua_gettop(L_);
  // A leading '=' makes Lua use the rest of the name as given in its error messages.
  const std::string chunk = "=" + chunkName;
  if (Load(code, chunk.c_str()) != LUA_OK || Call() != LUA_OK) {
    ThrowError(top);
  }
  // This is the chunk's first return value, or nil when it returns nothing.
  Value v = ToValue(-1);
  lua_settop(L_, top);
  return v;
}

Value ScriptEngine::Eval(const std::string& expression) {
  Busy busy(*this);
  const int top = lua_gettop(L_);
  // Each distinct expression is compiled once and kept as a registry reference; a failed compile
  // is not cached and fails again next time.
  auto it = compiled_.find(expression);
  if (it == compiled_.end()) {
    const std::string code = "return " + expression;
    // The chunk is named after the first 40 characters of the expression, in brackets.
    const std::string chunk = "=[" + expression.substr(0, 40) + "]";
    if (Load(code, chunk.c_str()) != LUA_OK) {
      ThrowError(top);
    }
    it = compiled_.emplace(expression, luaL_ref(L_, LUA_REGISTRYINDEX)).first;
  }
  lua_rawgeti(L_, LUA_REGISTRYINDEX, it->second);
  // Call pops a copy of the cached function and pushes its result, so the reference stays usable
  // for the next Eval.
  if (Call() != LUA_OK) {
    ThrowError(top);
  }
  // A function named without parentheses ([EU]) is called without arguments.
  if (lua_isfunction(L_, -1) && Call() != LUA_OK) ThrowError(top);
  Value v = ToValue(-1);
  lua_settop(L_, top);
  return v;
}

}  // namespace tarvo::report
