-- wrk script: each request is a gateway's write of two readings (its
-- Temperature and DIPSW), every write at an instant of its own, so that
-- each answered write can be found in the database afterwards. Each wrk
-- thread writes the points of a point set of its own. done() prints one
-- line of JSON for tools/bench/storage_load.py.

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

-- Globals, read by done() through thread:get().
ok = 0
refused = 0
local sent = 0

function request()
  sent = sent + 1
  -- Second n after 2012-04-01T00:00:00Z.
  local time_text = os.date("!%Y-%m-%dT%H:%M:%SZ", 1333238400 + sent)
  local set = string.format("http://fiap.example.com/wrk/t%d/", thread_id)
  return wrk.format("POST", nil, headers, string.format(template, set, set, time_text, sent, set, time_text, sent))
end

function response(status, response_headers, body)
  if status == 200 and body:find("<OK/>", 1, true) then
    ok = ok + 1
  else
    refused = refused + 1
  end
end

function done(summary, latency, requests)
  local answered_ok, not_ok = 0, 0
  for _, thread in ipairs(threads) do
    answered_ok = answered_ok + thread:get("ok")
    not_ok = not_ok + thread:get("refused")
  end
  local e = summary.errors
  io.write(string.format(
    '{"requests": %d, "duration_us": %d, "ok": %d, "not_ok": %d, "socket_errors": %d, ' ..
    '"timeouts": %d, "p50_us": %d, "p99_us": %d}\n',
    summary.requests, summary.duration, answered_ok, not_ok, e.connect + e.read + e.write,
    e.timeout, latency:percentile(50), latency:percentile(99)))
end
