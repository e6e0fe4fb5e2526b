-- wrk script: each request is a gateway's write of two readings (its
-- Temperature and DIPSW), every write at an instant of its own, so that
-- each answered write can be found in the database afterwards. Each wrk
-- thread writes the points of a point set of its own. done() prints one
-- line of JSON for tools/bench/storage_load.py and storage_pg_load.py.
--
-- Arguments after "--" on wrk's command line, both optional:
--   1. a name for this wrk process's point sets, so that wrk processes
--      run at once write points of their own: .../wrk/NAME/t0/
--      (without it: .../wrk/t0/);
--   2. "close": each request carries "Connection: close", so that every
--      write goes on a connection of its own (wrk connects again after
--      an answer that closes the connection).

local threads = {}

function setup(thread)
  thread:set("thread_id", #threads)
  table.insert(threads, thread)
end

local template = [[<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">
<soapenv:Body>
<ns2:dataRQ xmlns:ns2="http://soap.fiap.org/">
<transport xmlns="http://gutp.jp/fiap/2009/11/">
<body>
<pointSet id="%s">
<point id="%sTemperature">
<value time="%s">%d.5</value>
</point>
<point id="%sDIPSW">
<value time="%s">%d</value>
</point>
</pointSet>
</body>
</transport>
</ns2:dataRQ>
</soapenv:Body>
</soapenv:Envelope>
]]

local headers = {
  ["Content-Type"] = "text/xml; charset=UTF-8",
  ["SOAPAction"] = '"http://soap.fiap.org/data"',
}

local set

function init(args)
  local name = args[1]
  if name ~= nil and name ~= "" then
    set = string.format("http://fiap.example.com/wrk/%s/t%d/", name, thread_id)
  else
    set = string.format("http://fiap.example.com/wrk/t%d/", thread_id)
  end
  if args[2] == "close" then
    headers["Connection"] = "close"
  end
end

-- Globals, read by done() through thread:get().
ok = 0
refused = 0
sent = 0

function request()
  sent = sent + 1
  -- Second n after 2012-04-01T00:00:00Z.
  local time_text = os.date("!%Y-%m-%dT%H:%M:%SZ", 1333238400 + sent)
  return wrk.format("POST", nil, headers, string.format(template, set, set, time_text, sent, set, time_text, sent))
end

function response(status, response_headers, body)
  if status == 200 and body:find("<OK/>", 1, true) then
    ok = ok + 1
  else
    refused = refused + 1
  end
end

-- Percentiles of the latency at which done() reports it: every tenth up
-- to the 99th, then every hundredth, so that the latencies of wrk
-- processes run at once can be put together afterwards.
local function percentile_steps()
  local steps = {}
  for tenth = 1, 989 do
    table.insert(steps, tenth / 10)
  end
  for hundredth = 9900, 10000 do
    table.insert(steps, hundredth / 100)
  end
  return steps
end

function done(summary, latency, requests)
  local answered_ok, not_ok, sent_by_thread = 0, 0, {}
  for _, thread in ipairs(threads) do
    answered_ok = answered_ok + thread:get("ok")
    not_ok = not_ok + thread:get("refused")
    table.insert(sent_by_thread, string.format("%d", thread:get("sent")))
  end
  local grid = {}
  for _, p in ipairs(percentile_steps()) do
    table.insert(grid, string.format("[%.2f, %d]", p, latency:percentile(p)))
  end
  local e = summary.errors
  io.write(string.format(
    '{"requests": %d, "duration_us": %d, "ok": %d, "not_ok": %d, "socket_errors": %d, ' ..
    '"timeouts": %d, "p50_us": %d, "p99_us": %d, "sent": [%s], "percentiles_us": [%s]}\n',
    summary.requests, summary.duration, answered_ok, not_ok, e.connect + e.read + e.write,
    e.timeout, latency:percentile(50), latency:percentile(99), table.concat(sent_by_thread, ", "),
    table.concat(grid, ", ")))
end
