-- wrk script for bench/api/home.sh: counts the answers that lack one of
-- the texts in ZEVRA_BENCH_NEEDLES (separated by "|"), so the figure says
-- how many answers were not whole. One answer in 64 is checked: with one
-- in eight, wrk's four threads were busy looking through the 6 kB answers
-- while zevra-api's four cores were not, and wrk, not the server, was the
-- limit. The same script runs for every request measured.
local needles = {}
for n in string.gmatch(os.getenv("ZEVRA_BENCH_NEEDLES") or "", "[^|]+") do
    needles[#needles + 1] = n
end

local threads = {}

function setup(thread)
    threads[#threads + 1] = thread
end

function init(args)
    short = 0
    seen = 0
end

function response(status, headers, body)
    seen = seen + 1
    if seen % 64 ~= 0 then
        return
    end
    for i = 1, #needles do
        if not string.find(body, needles[i], 1, true) then
            short = short + 1
            return
        end
    end
end

function done(summary, latency, requests)
    local s, n = 0, 0
    for _, t in ipairs(threads) do
        s = s + t:get("short")
        n = n + t:get("seen")
    end
    io.write(string.format("Short answers: %d of %d checked\n", s, math.floor(n / 64)))
end
