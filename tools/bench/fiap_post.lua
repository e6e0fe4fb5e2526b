-- wrk script: posts pre-built FIAP write bodies, one after another on one
-- connection, each once. The bodies come from the file named after "--":
-- each is a line with its length in bytes, then the body. After the last
-- answer it prints "answered" and sends no more; wrk still runs to its -d,
-- so tools/bench/fiap_load.py then stops it with SIGINT, and done() prints
-- one line of JSON: the requests, and the time they took, the sum of their
-- latencies (one connection, one request at a time).

local bodies = {}
local next_body = 1
local threads = {}
-- Globals, read by done() through thread:get().
ok = 0
refused = 0

function setup(thread)
  table.insert(threads, thread)
end

local headers = {
  ["Content-Type"] = "text/xml; charset=UTF-8",
  ["SOAPAction"] = '"http://soap.fiap.org/data"',
}

function init(args)
  local file = assert(io.open(args[1], "rb"))
  while true do
    local length = file:read("*l")
    if length == nil then break end
    table.insert(bodies, file:read(tonumber(length)))
  end
  file:close()
end

function request()
  local body = bodies[next_body]
  next_body = next_body + 1
  if body == nil then
    -- Asked for one past the last: the answers are all in, or wrk is
    -- about to stop; an empty-bodied request is never sent.
    body = bodies[#bodies]
  end
  return wrk.format("POST", nil, headers, body)
end

function response(status, response_headers, body)
  if status == 200 and body:find("<OK/>", 1, true) then
    ok = ok + 1
  else
    refused = refused + 1
  end
  if ok + refused == #bodies then
    io.write("answered\n")
    io.flush()
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  io.write(string.format('{"latency_sum_us": %.0f, "requests": %d, "ok": %d, "refused": %d}\n',
                         latency.mean * summary.requests, summary.requests, threads[1]:get("ok"),
                         threads[1]:get("refused")))
end
