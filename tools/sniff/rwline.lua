-- SPDX-License-Identifier: BSD-3-Clause
-- rwline: Wireshark's view of the reader's serial line, for the pcapng files
-- of rwsniff and rwtool --trace. Each line frame comes as an exported PDU for
-- "rwline": a header of the tools' own (its version, the direction, whether
-- the frame was cut short or redacted, its number and its line times), then
-- the frame's bytes: NAD PCB LEN INF LRC. The card messages the frames carry
-- follow as packets of their own for Wireshark's iso7816 and iso7816.atr,
-- once a message is complete; the events of a capture come as text.
--
-- Wireshark 4.0 (Lua 5.2). Installed among Wireshark's Lua plug-ins; for one
-- run: tshark -X lua_script:rwline.lua -r FILE.pcapng

local rwline = Proto("rwline", "Reader serial line")

local nads = { [0x12] = "host to reader", [0x21] = "reader to host", [0x00] = "card" }
local kinds = { I = "I-block", R = "R-block", S = "S-block" }
local r_errors = { [0] = "no error", [1] = "EDC or parity error", [2] = "other error", [3] = "error code 3" }
local s_types = { [0] = "RESYNCH", [1] = "IFS", [2] = "ABORT", [3] = "WTX" }
local commands = {
    [0x23] = "T=0 transfer", [0x30] = "start-up A", [0x31] = "sense", [0x32] = "closing",
    [0x39] = "eject", [0x41] = "start-up B", [0xC0] = "identify", [0xE1] = "power off",
    [0xE4] = "start-up parameters", [0xE6] = "power on", [0xE7] = "PPS",
}
local statuses = {
    [0x00] = "success", [0x01] = "status 01 (power on: Answer-to-Reset, no PPS to follow)",
    [0x67] = "wrong number of parameter bytes", [0x6D] = "unknown command",
    [0x6E] = "not a reader command (class byte)", [0xA8] = "refused", [0xAA] = "card not powered",
    [0xAB] = "wrong protocol: the active card does not take T=0 transfers",
    [0xAD] = "no card, or the card is not powered", [0xB0] = "busy powering down: ask again",
    [0xB1] = "activation failed", [0xDA] = "activation failed", [0xE0] = "power-up failed",
    [0xE2] = "power-up failed", [0xE8] = "PPS failed", [0xE9] = "accepted",
    [0xD3] = "T=0 transfer: the card answered with a procedure error",
}

local f = {
    version = ProtoField.uint8("rwline.version", "Header version"),
    from_host = ProtoField.bool("rwline.from_host", "From the host"),
    cut_short = ProtoField.bool("rwline.cut_short", "Cut short (no whole frame)"),
    redacted = ProtoField.bool("rwline.redacted", "Redacted (secret bytes replaced, LRC made anew)"),
    frame = ProtoField.uint64("rwline.frame", "Frame number in the capture"),
    start_us = ProtoField.uint64("rwline.start_us", "Line time of the first byte (us)"),
    end_us = ProtoField.uint64("rwline.end_us", "Line time of the last byte (us)"),
    nad = ProtoField.uint8("rwline.nad", "NAD", base.HEX, nads),
    pcb = ProtoField.uint8("rwline.pcb", "PCB", base.HEX),
    kind = ProtoField.string("rwline.kind", "Block kind (I, R or S)"),
    ns = ProtoField.uint8("rwline.ns", "N(S)"),
    more = ProtoField.bool("rwline.more", "M: more blocks of the message follow"),
    nr = ProtoField.uint8("rwline.nr", "N(R)"),
    r_error = ProtoField.uint8("rwline.r_error", "R-block error", base.DEC, r_errors),
    s_type = ProtoField.uint8("rwline.s_type", "S-block kind", base.DEC, s_types),
    s_response = ProtoField.bool("rwline.s_response", "S-block response"),
    len = ProtoField.uint8("rwline.len", "LEN"),
    length_ok = ProtoField.bool("rwline.length_ok", "Frame is LEN + 4 bytes long"),
    inf = ProtoField.bytes("rwline.inf", "INF"),
    lrc = ProtoField.uint8("rwline.lrc", "LRC", base.HEX),
    lrc_ok = ProtoField.bool("rwline.lrc_ok", "LRC right"),
    lrc_expected = ProtoField.uint8("rwline.lrc_expected", "LRC expected", base.HEX),
    command = ProtoField.uint8("rwline.command", "Reader command", base.HEX, commands),
    parameters = ProtoField.bytes("rwline.parameters", "Command parameters"),
    reply_to = ProtoField.uint8("rwline.reply_to", "Reply to reader command", base.HEX, commands),
    status = ProtoField.uint8("rwline.status", "Reply status", base.HEX, statuses),
    reply_data = ProtoField.bytes("rwline.reply_data", "Reply data"),
    card = ProtoField.bytes("rwline.card", "Card's part (its message follows as an iso7816 packet)"),
}
rwline.fields = {}
for _, field in pairs(f) do
    table.insert(rwline.fields, field)
end

rwline.prefs.card_messages = Pref.bool("Card's part to ISO 7816 in every frame", false,
    "Hand the card's part of a single-block message to the iso7816 dissector as well. "
        .. "The files carry each card message as a packet of its own: with this on it shows twice.")

local expert_lrc = ProtoExpert.new("rwline.lrc_wrong", "LRC wrong", expert.group.CHECKSUM, expert.severity.ERROR)
local expert_len = ProtoExpert.new("rwline.length_wrong", "Frame length does not match LEN",
    expert.group.MALFORMED, expert.severity.ERROR)
rwline.experts = { expert_lrc, expert_len }

-- What the first pass learnt of each packet, for later passes (Wireshark
-- dissects packets again, in any order).
local seen = {}
local last_more = {}   -- [direction .. nad]: the M bit of the last sound I-block
local pending = nil    -- the reader command whose reply is due

function rwline.init()
    seen = {}
    last_more = {}
    pending = nil
end

local function bit(value, n) return math.floor(value / 2 ^ n) % 2 end

local function block_words(pcb, inf_len)
    if bit(pcb, 7) == 0 then
        return "I", string.format("I(%d,%d)", bit(pcb, 6), bit(pcb, 5))
    elseif bit(pcb, 6) == 0 then
        local errors = { [0] = "", [1] = ",EDC", [2] = ",other", [3] = ",err3" }
        return "R", string.format("R(%d%s)", bit(pcb, 4), errors[pcb % 4])
    end
    local kind = s_types[pcb % 32] or "?"
    return "S", string.format("S(%s %s)", kind, bit(pcb, 5) == 1 and "resp" or "req")
end

function rwline.dissector(tvb, pinfo, tree)
    if tvb:len() < 4 then
        return 0
    end
    local header_len = tvb(2, 2):uint()
    if tvb(0, 1):uint() ~= 1 or header_len < 28 or header_len > tvb:len() then
        return 0
    end
    pinfo.cols.protocol = "RWLINE"
    local flags = tvb(1, 1):uint()
    local from_host = bit(flags, 0) == 1
    local root = tree:add(rwline, tvb(), "Reader line frame")
    root:add(f.version, tvb(0, 1))
    root:add(f.from_host, tvb(1, 1), from_host)
    -- Only when so, that the field's name alone filters for them.
    if bit(flags, 1) == 1 then
        root:add(f.cut_short, tvb(1, 1), true)
    end
    if bit(flags, 2) == 1 then
        root:add(f.redacted, tvb(1, 1), true)
    end
    root:add(f.frame, tvb(4, 8))
    root:add(f.start_us, tvb(12, 8))
    root:add(f.end_us, tvb(20, 8))

    local b = tvb(header_len):tvb()
    local n = b:len()
    local way = from_host and "host->" or "->host"
    if n < 3 or bit(flags, 1) == 1 then
        pinfo.cols.info = string.format("%s %d bytes that form no frame", from_host and "host->reader" or "reader->host", n)
        if n > 0 then
            root:add(f.inf, b())
        end
        return tvb:len()
    end
    local nad, pcb, len = b(0, 1):uint(), b(1, 1):uint(), b(2, 1):uint()
    root:add(f.nad, b(0, 1))
    local pcb_item = root:add(f.pcb, b(1, 1))
    local kind, words = block_words(pcb)
    pcb_item:add(f.kind, b(1, 1), kind):append_text(" (" .. kinds[kind] .. ")")
    if kind == "I" then
        pcb_item:add(f.ns, b(1, 1), bit(pcb, 6))
        pcb_item:add(f.more, b(1, 1), bit(pcb, 5) == 1)
    elseif kind == "R" then
        pcb_item:add(f.nr, b(1, 1), bit(pcb, 4))
        pcb_item:add(f.r_error, b(1, 1), pcb % 4)
    else
        pcb_item:add(f.s_type, b(1, 1), pcb % 32)
        pcb_item:add(f.s_response, b(1, 1), bit(pcb, 5) == 1)
    end
    root:add(f.len, b(2, 1))
    local length_ok = n == len + 4
    root:add(f.length_ok, b(2, 1), length_ok)
    local inf_len = math.min(len, n - 3 - (length_ok and 1 or 0))
    local lrc_ok = false
    if inf_len > 0 then
        root:add(f.inf, b(3, inf_len))
    end
    if length_ok then
        local x = 0
        for i = 0, n - 2 do
            x = bit32.bxor(x, b(i, 1):uint())
        end
        local lrc = b(n - 1, 1):uint()
        lrc_ok = lrc == x
        local item = root:add(f.lrc, b(n - 1, 1))
        item:add(f.lrc_ok, b(n - 1, 1), lrc_ok)
        item:add(f.lrc_expected, b(n - 1, 1), x)
        if not lrc_ok then
            item:add_proto_expert_info(expert_lrc, string.format("LRC %02X wrong, should be %02X", lrc, x))
        end
    else
        root:add(f.lrc_ok, b(2, 1), false)
        root:add_proto_expert_info(expert_len, string.format("%d bytes, a block of LEN %d has %d", n, len, len + 4))
    end

    -- Whether the block begins a message, and what reply is due: learnt once.
    local key = (from_host and "h" or "r") .. nad
    local state = seen[pinfo.number]
    if not state then
        state = { first = last_more[key] ~= true, reply_to = nil }
        if lrc_ok and kind == "I" then
            last_more[key] = bit(pcb, 5) == 1
            if state.first and nad == 0x12 and inf_len >= 2 and b(3, 1):uint() == 0xD0 then
                pending = b(4, 1):uint()
            elseif state.first and nad == 0x21 then
                state.reply_to = pending
                pending = nil
            end
        elseif lrc_ok and kind == "S" and pcb % 32 == 0 then
            last_more = {}
        end
        seen[pinfo.number] = state
    end

    local from = nads[nad] and (nad == 0x21 and "reader" or nad == 0x00 and "card" or "host") or "?"
    local info = from_host and ("host->" .. (nad == 0x12 and "reader" or nad == 0x00 and "card" or "?"))
        or (from .. "->host")
    info = info .. " " .. words
    local card_part = nil
    if kind == "I" and inf_len > 0 and state.first then
        if nad == 0x12 and inf_len >= 2 and b(3, 1):uint() == 0xD0 then
            local code = b(4, 1):uint()
            root:add(f.command, b(4, 1))
            if inf_len > 2 then
                root:add(f.parameters, b(5, inf_len - 2))
            end
            info = info .. " " .. (commands[code] or string.format("unknown command %02X", code))
            if code == 0x23 and inf_len > 2 then
                card_part = { b(5, inf_len - 2), "iso7816" }
            end
        elseif nad == 0x21 and inf_len >= 4 then
            local code = state.reply_to
            if code then
                root:add(f.reply_to, b(3, 2), code)
            end
            local status = b(6, 1):uint()
            root:add(f.status, b(6, 1))
            info = info .. string.format(" reply to %s: %s", code and (commands[code] or string.format("%02X", code)) or "?",
                statuses[status] or string.format("status %02X", status))
            if inf_len > 4 then
                root:add(f.reply_data, b(7, inf_len - 4))
                if code == 0xE6 then
                    card_part = { b(7, inf_len - 4), "iso7816.atr" }
                elseif code == 0x23 and status == 0 then
                    card_part = { b(7, inf_len - 4), "iso7816" }
                end
            end
        elseif nad == 0x00 then
            card_part = { b(3, inf_len), "iso7816" }
        end
    end
    if card_part then
        root:add(f.card, card_part[1])
        if rwline.prefs.card_messages and lrc_ok and bit(pcb, 5) == 0 then
            Dissector.get(card_part[2]):call(card_part[1]:tvb(), pinfo, tree)
        end
    end
    if bit(flags, 2) == 1 then
        info = info .. " [redacted]"
    end
    if length_ok and not lrc_ok then
        info = info .. " [bad LRC]"
    elseif not length_ok then
        info = info .. " [wrong length]"
    end
    pinfo.cols.info = info
    return tvb:len()
end

-- The capture's events: text for Wireshark's own data-text-lines, marked
-- "rwline-event" in the protocol column; their words go to the Info column.
local rwline_event = Proto("rwline_event", "Reader line capture event")
local column_field = Field.new("exported_pdu.col_proto_str")
local pdu_field = Field.new("exported_pdu.exported_pdu")

function rwline_event.dissector(tvb, pinfo, tree)
    local column = column_field()
    if column and column.value == "rwline-event" then
        local pdu = pdu_field()
        if pdu then
            pinfo.cols.info = pdu.range:string():gsub("\n$", "")
        end
    end
end
register_postdissector(rwline_event)
