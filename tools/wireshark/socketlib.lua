-- SocketLib dissector for Wireshark and tshark (4.0 and later).
--
-- Shows both wire formats of the library on TCP and on IPv4 multicast:
--   framed: each message is an 8-byte header (magic 0x0322, data type, length) and the
--           message; on multicast the header and the message come as two datagrams;
--   packet: each message is cut into packets of a 16-byte header (tag, split flag, data
--           type, count, index, data length, sender address) and at most 2984 data bytes.
--
-- Everything the library's receivers drop is flagged as expert info, in the receiver's own
-- terms, and split messages are put back together as the receivers do it: both deliver a
-- message only when its packets 1 to n came in order with one count, data type and sender.
--
-- Traffic is found through the port preferences, "Decode As" (SOCKETLIB_FRAMED,
-- SOCKETLIB_PACKET) and heuristics. The heuristics claim a TCP connection or a multicast
-- group:port only on a header that a sender of the library could have written.
--
-- A receiver's reads cannot be seen in a capture. Where the library resynchronises at the
-- start of a read (after a bad magic number or a packet header that breaks the limits),
-- the dissector takes a TCP segment, or a datagram, as one read.
--
-- Install: copy into the personal Lua plugins folder (~/.local/lib/wireshark/plugins/), or
-- pass it with -X lua_script:socketlib.lua.

local FRAME_HEAD = 8
local FRAME_MAGIC = 0x0322
local PACK_HEAD = 16
local PACK_MAX_DATA = 2984
local PACKTYPE_TCP = 34
local PACKTYPE_UDP = 2
-- The largest UDP payload over IPv4: a framed multicast message never exceeds it.
local DATAGRAM_MAX = 65507

local proto = Proto("socketlib", "SocketLib")
-- Entry points for "Decode As" and the port tables; they dissect into the tree of proto.
local framed_proto = Proto("socketlib_framed", "SocketLib framed messages")
local packet_proto = Proto("socketlib_packet", "SocketLib packets")

local tag_names = { [PACKTYPE_UDP] = "multicast", [PACKTYPE_TCP] = "TCP" }

local F = {
    frame = ProtoField.bytes("socketlib.frame", "Frame", base.NONE),
    magic = ProtoField.uint16("socketlib.magic", "Magic", base.HEX),
    packet = ProtoField.bytes("socketlib.packet", "Packet", base.NONE),
    tag = ProtoField.uint8("socketlib.tag", "Tag", base.DEC, tag_names),
    split = ProtoField.uint8("socketlib.split", "Split", base.DEC),
    type = ProtoField.uint16("socketlib.type", "Data type", base.DEC),
    count = ProtoField.uint16("socketlib.count", "Packet count", base.DEC),
    index = ProtoField.uint16("socketlib.index", "Packet index", base.DEC),
    len = ProtoField.uint32("socketlib.len", "Data length", base.DEC),
    sender = ProtoField.ipv4("socketlib.sender", "Sender"),
    data = ProtoField.bytes("socketlib.data", "Data", base.NONE),
    header_in = ProtoField.framenum("socketlib.header_in", "Header in frame", base.NONE, frametype.REQUEST),
    message_in = ProtoField.framenum("socketlib.message_in", "Message in frame", base.NONE, frametype.RESPONSE),
    lost = ProtoField.bytes("socketlib.lost", "Bytes the receiver drops", base.NONE),
    msg = ProtoField.bytes("socketlib.msg", "Split message", base.NONE),
    msg_first = ProtoField.framenum("socketlib.msg.first", "First packet in frame", base.NONE),
    msg_last = ProtoField.framenum("socketlib.msg.last", "Last packet in frame", base.NONE),
    msg_packet = ProtoField.framenum("socketlib.msg.packet", "Packet in frame", base.NONE),
    msg_len = ProtoField.uint32("socketlib.msg.len", "Reassembled length", base.DEC),
    msg_complete = ProtoField.bool("socketlib.msg.complete", "Complete in the capture"),
    msg_delivered = ProtoField.bool("socketlib.msg.delivered", "Delivered by the receiver"),
    msg_data = ProtoField.bytes("socketlib.msg.data", "Message", base.NONE),
}
local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
proto.fields = field_list

local E = {
    bad_magic = ProtoExpert.new("socketlib.bad_magic", "Bad magic number",
        expert.group.MALFORMED, expert.severity.ERROR),
    too_long = ProtoExpert.new("socketlib.too_long", "Frame or message over the length limit",
        expert.group.PROTOCOL, expert.severity.ERROR),
    index_above_count = ProtoExpert.new("socketlib.index_above_count", "Packet index above the count",
        expert.group.MALFORMED, expert.severity.ERROR),
    data_too_long = ProtoExpert.new("socketlib.data_too_long", "More than 2984 data bytes",
        expert.group.MALFORMED, expert.severity.ERROR),
    index_zero = ProtoExpert.new("socketlib.index_zero", "Split packet numbered 0",
        expert.group.MALFORMED, expert.severity.ERROR),
    datagram_length = ProtoExpert.new("socketlib.datagram_length", "Datagram length does not match its header",
        expert.group.MALFORMED, expert.severity.ERROR),
    incomplete = ProtoExpert.new("socketlib.msg.incomplete", "Split message never completes",
        expert.group.SEQUENCE, expert.severity.WARN),
    overflow = ProtoExpert.new("socketlib.msg.overflow", "Packet does not continue the split message",
        expert.group.SEQUENCE, expert.severity.WARN),
    undelivered = ProtoExpert.new("socketlib.msg.undelivered", "Split packet of a message without its packet 1",
        expert.group.SEQUENCE, expert.severity.WARN),
}
proto.experts = { E.bad_magic, E.too_long, E.index_above_count, E.data_too_long, E.index_zero,
    E.datagram_length, E.incomplete, E.overflow, E.undelivered }

proto.prefs.tcp_framed_ports = Pref.range("Framed TCP ports", "", "TCP ports of framed connections", 65535)
proto.prefs.tcp_packet_ports = Pref.range("Packet TCP ports", "", "TCP ports of packet connections", 65535)
proto.prefs.udp_framed_ports = Pref.range("Framed multicast ports", "", "UDP ports of framed multicast groups", 65535)
proto.prefs.udp_packet_ports = Pref.range("Packet multicast ports", "", "UDP ports of packet multicast groups", 65535)
proto.prefs.max_frame = Pref.uint("Frame length limit", 64 * 1024 * 1024,
    "Longest framed message that the receivers accept (their SetMaxFrameLength; 64 MiB by default)")
proto.prefs.max_message = Pref.uint("Packet message length limit", 64 * 1024 * 1024,
    "Longest packet message that the receivers accept (their SetMaxMessageLength; 64 MiB by default)")

-- Everything learnt in the first pass through a capture, keyed so that later passes (the
-- GUI's, tshark -2) find it again: per call of the dissector (frame number, offset and
-- length of the buffer it was handed), per packet, per receiving stream.
local S
local function reset()
    S = {
        calls = {},   -- call key -> { lost = bool, after_drop = bool, pdus = { [offset] = record } }
        dirs = {},    -- TCP stream and direction -> receiver state
        streams = {}, -- TCP stream -> format claimed by the heuristic
        groups = {},  -- multicast group:port -> receiver state, with its format
        datagrams = {}, -- frame number -> what a datagram carried
    }
end
reset()
proto.init = reset

local function u16(tvb, o) return tvb(o, 2):le_uint() end
local function u32(tvb, o) return tvb(o, 4):le_uint() end

local function call_key(pinfo, tvb)
    return pinfo.number .. ":" .. tvb:offset() .. ":" .. tvb:len()
end

local function ipv4_text(tvb, o)
    return string.format("%d.%d.%d.%d", tvb(o, 1):uint(), tvb(o + 1, 1):uint(),
        tvb(o + 2, 1):uint(), tvb(o + 3, 1):uint())
end

-- Several calls can add to one frame's line (a segment that ends one PDU and starts others;
-- TCP fences what the earlier calls wrote).
local function info(pinfo, text)
    pinfo.cols.protocol = "SocketLib"
    if pinfo.private.socketlib_info then
        pinfo.cols.info:append(", " .. text)
    else
        pinfo.private.socketlib_info = "1"
        pinfo.cols.info = text
    end
end

local function root_item(tree, tvb, fmt)
    local item = tree:add(proto, tvb())
    item:append_text(fmt == "framed" and ", framed" or ", packets")
    return item
end

local function add_lost(root, range, why)
    local item = root:add(F.lost, range)
    item:set_text(string.format("Lost: %d bytes (%s)", range:len(), why))
    return item
end

---------------------------------------------------------------------------------------------
-- Headers and the checks that the receivers make

local function read_frame_head(tvb, o)
    return { magic = u16(tvb, o), type = u16(tvb, o + 2), len = u32(tvb, o + 4) }
end

-- The framed receivers drop what they hold on a bad magic number or a frame over the limit.
local function frame_head_fault(h)
    if h.magic ~= FRAME_MAGIC then
        return E.bad_magic, string.format("Bad magic number 0x%04x (not 0x0322): the receiver drops "
            .. "everything it holds, and the stream is lost until a read starts with a header", h.magic),
            string.format("bad magic 0x%04x", h.magic)
    end
    if h.len > proto.prefs.max_frame then
        return E.too_long, string.format("Frame of %d bytes is over the limit of %d bytes: the receiver "
            .. "drops it, and the stream is lost until a read starts with a header", h.len, proto.prefs.max_frame),
            "frame over the limit"
    end
    return nil
end

local function read_packet_head(tvb, o)
    return {
        tag = tvb(o, 1):uint(), split = tvb(o + 1, 1):uint(), type = u16(tvb, o + 2),
        count = u16(tvb, o + 4), index = u16(tvb, o + 6), len = u32(tvb, o + 8),
        sender = ipv4_text(tvb, o + 12),
    }
end

-- The packet TCP receiver drops everything it holds on a header that breaks these limits.
local function packet_head_fault(h)
    if h.index > h.count then
        return E.index_above_count, string.format("Packet index %d is above the count %d: the receiver "
            .. "drops everything it holds", h.index, h.count), "bad packet header"
    end
    if h.len > PACK_MAX_DATA then
        return E.data_too_long, string.format("Packet of %d data bytes, more than 2984: the receiver "
            .. "drops everything it holds", h.len), "bad packet header"
    end
    if h.split ~= 0 and h.index == 0 then
        return E.index_zero, "Split packet numbered 0: the receiver drops everything it holds", "bad packet header"
    end
    return nil
end

---------------------------------------------------------------------------------------------
-- Split messages, as each receiver collects them

local next_message_id = 0

-- Messages are told apart by their count, data type and sender: packets carry no number.
local function key_of(h) return h.count .. "/" .. h.type .. "/" .. h.sender end

local function new_message(h, number, slots)
    next_message_id = next_message_id + 1
    return {
        id = next_message_id, count = h.count, type = h.type, sender = h.sender, key = key_of(h),
        first = number, frames = {}, chunks = {}, len = 0, expect = 1, slots = slots,
    }
end

local function append_packet(msg, h, number, raw)
    msg.frames[#msg.frames + 1] = number
    msg.expect = h.index + 1
    if msg.slots and #raw < PACK_MAX_DATA and h.index < h.count then
        -- The multicast receiver gives every packet a whole slot; the rest stays zero.
        raw = raw .. string.rep("\0", PACK_MAX_DATA - #raw)
    end
    msg.chunks[#msg.chunks + 1] = raw
    msg.len = msg.len + h.len
end

local function finish_message(msg, number)
    msg.last = number
    msg.delivered = true
    msg.complete = true
    msg.data = table.concat(msg.chunks):sub(1, msg.len)
    msg.chunks = nil
end

local function drop_message(msg, number, why)
    msg.dropped_in = number
    msg.drop_why = why
    msg.chunks = nil
end

-- The last four messages a receiver dropped, whose later packets it passes over uncounted.
local REMEMBERED = 4
local function forget(state, key)
    for i = #state.lost, 1, -1 do
        if state.lost[i] == key then table.remove(state.lost, i) end
    end
end
local function remembered(state, key)
    for _, k in ipairs(state.lost) do
        if k == key then return true end
    end
    return false
end
local function remember(state, key)
    if remembered(state, key) then return end
    state.lost[#state.lost + 1] = key
    if #state.lost > REMEMBERED then table.remove(state.lost, 1) end
end

-- Both receivers (state: a TCP direction or a multicast group): a split message is collected
-- from its packet 1, each later packet having the next index and packet 1's count, data type
-- and sender, and is delivered at its last index; any other split packet ends it, dropped,
-- and a packet 1 starts a new one. A message longer than the limit is dropped too. Each lost
-- message is counted once: a packet that starts no message counts for its message unless
-- that one was dropped already, and the rest of a dropped message is passed over. slots: the
-- multicast receiver's slots of 2984 bytes, which the limit counts whole.
local function collect(state, h, number, raw, slots)
    state.lost = state.lost or {}
    local rec = {}
    local key = key_of(h)
    local msg = state.msg
    if not (msg and h.index == msg.expect and key == msg.key) then
        if msg then
            if h.index == 1 then
                rec.dropped = msg
                drop_message(msg, number, "its packets stop, and packet 1 of a new message arrives")
            else
                rec.overflow = msg
                drop_message(msg, number, "a packet arrives that is not its next")
            end
            remember(state, msg.key)
            state.msg = nil
        end
        if h.index ~= 1 then
            if not remembered(state, key) then
                rec.orphan = true
                remember(state, key)
            else
                rec.passed = true
            end
            if h.index == h.count then forget(state, key) end
            return rec
        end
        forget(state, key)
        state.msg = new_message(h, number, slots)
        msg = state.msg
    end
    local offset = slots and (h.index - 1) * PACK_MAX_DATA or msg.len
    if offset + h.len > proto.prefs.max_message then
        rec.too_long = msg
        drop_message(msg, number, "its bytes pass the length limit")
        remember(state, msg.key)
        state.msg = nil
        if h.index == h.count then forget(state, key) end
        return rec
    end
    append_packet(msg, h, number, raw)
    rec.msg = msg
    rec.position = #msg.frames
    if h.index == h.count then
        finish_message(msg, number)
        state.msg = nil
    end
    return rec
end

-- Shows what a packet did to the split message it belongs to, and the message on its last
-- packet.
local function show_split(pinfo, tree, range, rec, h, visited)
    if rec.dropped then
        tree:add_proto_expert_info(E.incomplete, string.format("Split message begun in frame %d never "
            .. "completes: the receiver drops it when %s", rec.dropped.first, rec.dropped.drop_why))
    end
    if rec.overflow then
        -- One expert item a packet: tshark cuts a second one short.
        tree:add_proto_expert_info(E.overflow, string.format("Packet does not continue the split message "
            .. "begun in frame %d (packet %d of %d, type %d, from %s): the receiver drops that message%s",
            rec.overflow.first, rec.overflow.expect, rec.overflow.count, rec.overflow.type,
            rec.overflow.sender, rec.orphan and ", and this packet's own, which lacks its packet 1" or ""))
    elseif rec.orphan then
        tree:add_proto_expert_info(E.undelivered, "Split packet of a message without its packet 1: "
            .. "the receiver drops the message and passes over its packets")
    end
    if rec.too_long then
        tree:add_proto_expert_info(E.too_long, string.format("Split message begun in frame %d is over the "
            .. "limit of %d bytes: the receiver drops it", rec.too_long.first, proto.prefs.max_message))
    end
    if rec.passed then
        tree:add(F.msg, range):set_text("Passed over: the receiver dropped its message"):set_generated()
    end
    local msg = rec.msg
    if not msg then return (rec.orphan or rec.passed or rec.too_long) and " [dropped]" or "" end
    local st = tree:add(F.msg, range)
    st:set_text(string.format("Split message: packet %d of %d, begun in frame %d", rec.position,
        msg.count, msg.first))
    st:set_generated()
    st:add(F.msg_first, msg.first):set_generated()
    if msg.last then st:add(F.msg_last, msg.last):set_generated() end
    local is_last = msg.last and rec.position == #msg.frames
    if not is_last then
        if msg.dropped_in and visited then
            st:append_text(string.format(" (dropped in frame %d)", msg.dropped_in))
        elseif not msg.last and visited and not msg.dropped_in and rec.position == #msg.frames then
            -- Neither finished nor dropped by the end of the capture.
            tree:add_proto_expert_info(E.incomplete, string.format("Split message begun in frame %d "
                .. "never completes in the capture: %d of its %d packets arrived", msg.first,
                #msg.frames, msg.count))
        end
        return ""
    end
    for _, n in ipairs(msg.frames) do st:add(F.msg_packet, n):set_generated() end
    st:add(F.msg_len, msg.len):set_generated()
    st:add(F.msg_complete, msg.complete):set_generated()
    st:add(F.msg_delivered, msg.delivered):set_generated()
    if #msg.data > 0 then
        local mtvb = ByteArray.new(msg.data, true):tvb("Message")
        st:add(F.msg_data, mtvb()):set_generated()
    end
    return string.format(" [message len=%d]", msg.len)
end

-- A single-packet message over the limit: flagged, and true.
local function single_too_long(tree, h)
    if h.len <= proto.prefs.max_message then return false end
    tree:add_proto_expert_info(E.too_long, string.format("Message of %d bytes is over the limit of %d "
        .. "bytes: the receiver drops it", h.len, proto.prefs.max_message))
    return true
end

local function packet_item(tree, tvb, o, h)
    local pt = tree:add(F.packet, tvb(o, PACK_HEAD + math.min(h.len, tvb:len() - o - PACK_HEAD)))
    pt:set_text(string.format("Packet %d/%d, type %d, %d data bytes, from %s", h.index, h.count,
        h.type, h.len, h.sender))
    pt:add(F.tag, tvb(o, 1))
    pt:add(F.split, tvb(o + 1, 1))
    pt:add_le(F.type, tvb(o + 2, 2))
    pt:add_le(F.count, tvb(o + 4, 2))
    pt:add_le(F.index, tvb(o + 6, 2))
    pt:add_le(F.len, tvb(o + 8, 4))
    pt:add(F.sender, tvb(o + 12, 4))
    return pt
end

local function packet_info(h)
    return string.format("packet %d/%d type=%d len=%d from %s", h.index, h.count, h.type, h.len, h.sender)
end

local function frame_item(tree, tvb, o, h, framelen)
    local ft = tree:add(F.frame, tvb(o, framelen))
    ft:set_text(string.format("Frame, type %d, %d bytes", h.type, h.len))
    ft:add_le(F.magic, tvb(o, 2))
    ft:add_le(F.type, tvb(o + 2, 2))
    ft:add_le(F.len, tvb(o + 4, 4))
    return ft
end

---------------------------------------------------------------------------------------------
-- TCP: both formats are byte streams cut by the length in each header

-- A connection by its two ends (the dissector may run before TCP's own fields are there).
local function tcp_stream_key(pinfo)
    local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    if a < b then return a .. "-" .. b end
    return b .. "-" .. a
end

local function tcp_dir(pinfo)
    local key = tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    local dir = S.dirs[key]
    if not dir then
        dir = {}
        S.dirs[key] = dir
    end
    return dir
end

local stream_formats = {
    framed = {
        head = FRAME_HEAD, read = read_frame_head, fault = frame_head_fault,
        pdu_len = function(h) return FRAME_HEAD + h.len end,
        dissect = function(tvb, o, h, pinfo, root)
            local ft = frame_item(root, tvb, o, h, FRAME_HEAD + h.len)
            if h.len > 0 then ft:add(F.data, tvb(o + FRAME_HEAD, h.len)) end
            return string.format("frame type=%d len=%d", h.type, h.len)
        end,
    },
    packet = {
        head = PACK_HEAD, read = read_packet_head, fault = packet_head_fault,
        pdu_len = function(h) return PACK_HEAD + h.len end,
        dissect = function(tvb, o, h, pinfo, root, call, dir)
            local pt = packet_item(root, tvb, o, h)
            if h.len > 0 then pt:add(F.data, tvb(o + PACK_HEAD, h.len)) end
            local text = packet_info(h)
            if h.split ~= 0 then
                local rec = call.pdus[o]
                if not pinfo.visited and dir then
                    rec = collect(dir, h, pinfo.number, tvb:raw(o + PACK_HEAD, h.len), false)
                    call.pdus[o] = rec
                end
                if rec then text = text .. show_split(pinfo, pt, tvb(o, PACK_HEAD + h.len), rec, h, pinfo.visited) end
            elseif single_too_long(pt, h) then
                text = text .. " [dropped]"
            end
            return text
        end,
    },
}

local function dissect_stream(fmtname, tvb, pinfo, tree)
    local fmt = stream_formats[fmtname]
    local key = call_key(pinfo, tvb)
    local call, dir
    if not pinfo.visited then
        dir = tcp_dir(pinfo)
        call = { pdus = {} }
        if dir.drop_frame == pinfo.number then
            call.lost = true
        elseif dir.drop_frame then
            call.after_drop = true
            dir.drop_frame = nil
        end
        S.calls[key] = call
    else
        call = S.calls[key] or { pdus = {} }
    end

    local len = tvb:len()
    -- Only a buffer that shows something gets the protocol's item, not one that waits for
    -- more segments.
    local root_made
    local function root()
        root_made = root_made or root_item(tree, tvb, fmtname)
        return root_made
    end
    if call.lost then
        add_lost(root(), tvb(), "the receiver drops the rest of a read after a fault")
        info(pinfo, string.format("lost %d bytes", len))
        return len
    end

    local o = 0
    while o < len do
        local left = len - o
        if left < fmt.head then
            if pinfo.can_desegment > 0 then
                pinfo.desegment_offset = o
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                return len
            end
            root():add(F.data, tvb(o)):set_text(string.format("Start of a header: %d bytes", left))
            return len
        end
        local h = fmt.read(tvb, o)
        local expert_field, why, short = fmt.fault(h)
        if expert_field then
            if call.after_drop and o == 0 then
                -- Still no read that starts with a header since the last fault.
                add_lost(root(), tvb(), "no read has started with a header since the last fault")
                info(pinfo, string.format("lost %d bytes", len))
            else
                local item = add_lost(root(), tvb(o), "a fault at its start")
                item:add_proto_expert_info(expert_field, why)
                info(pinfo, short)
            end
            if dir then dir.drop_frame = pinfo.number end
            return len
        end
        local pdu_len = fmt.pdu_len(h)
        if left < pdu_len then
            if pinfo.can_desegment > 0 then
                pinfo.desegment_offset = o
                pinfo.desegment_len = pdu_len - left
                return len
            end
            root():add(F.data, tvb(o)):set_text(string.format("Start of a %d-byte PDU: %d bytes", pdu_len, left))
            return len
        end
        info(pinfo, fmt.dissect(tvb, o, h, pinfo, root(), call, dir))
        o = o + pdu_len
    end
    return len
end

---------------------------------------------------------------------------------------------
-- Multicast: one datagram is one read of the receiver

local function group_of(pinfo, fmtname)
    local key = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    local group = S.groups[key]
    if not group then
        group = { fmt = fmtname, held = "", held_from = {} }
        S.groups[key] = group
    end
    return group
end

local function frame_head_of(s, p)
    local b1, b2, b3, b4, b5, b6, b7, b8 = s:byte(p + 1, p + FRAME_HEAD)
    return { magic = b1 + 256 * b2, type = b3 + 256 * b4,
        len = b5 + 256 * b6 + 65536 * b7 + 16777216 * b8 }
end

-- What the framed multicast receiver makes of one datagram: its bytes go behind the bytes
-- held, and every complete frame is delivered. The sender puts a header alone in one
-- datagram and the whole message in the next (or whole frames in one): a datagram that
-- breaks this makes the receiver take the wrong bytes as a message, which is flagged once,
-- on the datagram where it starts.
local function framed_datagram(group, tvb, number)
    local raw = tvb:raw()
    local rec = { items = {} }
    local after_drop = group.dropped
    local confused = group.confused
    group.dropped = false
    local nheld = #group.held
    local data = group.held .. raw
    local mismatch = not (nheld == 0 or nheld == FRAME_HEAD)
    local pos = 0
    while #data - pos >= FRAME_HEAD do
        local h = frame_head_of(data, pos)
        local hoff = pos - nheld
        local expert_field, why, short = frame_head_fault(h)
        if expert_field then
            if after_drop and pos == 0 then
                rec.items[#rec.items + 1] = { t = "lost", off = 0 }
            else
                rec.items[#rec.items + 1] = { t = "fault", off = math.max(hoff, 0),
                    expert = not (mismatch or confused) and expert_field or nil, why = why, short = short }
            end
            rec.mismatch = mismatch and not confused
            group.held = ""
            group.header_frame = nil
            group.confused = false
            group.dropped = true
            return rec
        end
        if #data - pos < FRAME_HEAD + h.len then break end
        local item = { t = "frame", h = h, hoff = hoff }
        if hoff < 0 then
            -- The header came in an earlier datagram: this one should be exactly its message.
            if #raw ~= h.len or hoff ~= -FRAME_HEAD then mismatch = true end
            item.header_frame = group.header_frame
            if hoff + FRAME_HEAD < 0 then
                item.raw = data:sub(pos + FRAME_HEAD + 1, pos + FRAME_HEAD + h.len)
            end
        end
        rec.items[#rec.items + 1] = item
        pos = pos + FRAME_HEAD + h.len
    end
    group.held = data:sub(pos + 1)
    local rest = #group.held
    local hoff = pos - nheld
    if rest == 0 then
        group.header_frame = nil
    elseif rest >= FRAME_HEAD and hoff >= 0 then
        local h = frame_head_of(group.held, 0)
        rec.items[#rec.items + 1] = { t = "header", h = h, hoff = hoff }
        group.header_frame = number
        -- A lone header is the sender's way, if its message fits one datagram.
        if rest > FRAME_HEAD or h.len > DATAGRAM_MAX then mismatch = true end
    else
        rec.items[#rec.items + 1] = { t = "part", off = math.max(hoff, 0), header_frame = group.header_frame }
        if hoff >= 0 then group.header_frame = number end
        mismatch = true
    end
    rec.mismatch = mismatch and not confused
    group.confused = rest > 0 and (mismatch or confused)
    return rec
end

local function show_framed_datagram(tvb, pinfo, root, rec)
    local texts = {}
    if rec.mismatch then
        root:add_proto_expert_info(E.datagram_length, string.format("Datagram of %d bytes does not match "
            .. "its frame header: the sender puts a header alone in one datagram and the whole message "
            .. "in the next, and the receiver takes the wrong bytes as a message", tvb:len()))
    end
    for _, it in ipairs(rec.items) do
        if it.t == "lost" then
            add_lost(root, tvb(), "no read has started with a header since the last fault")
            texts[#texts + 1] = string.format("lost %d bytes", tvb:len())
        elseif it.t == "fault" then
            local item = add_lost(root, tvb(it.off), "a fault at its start")
            if it.expert then item:add_proto_expert_info(it.expert, it.why) end
            texts[#texts + 1] = it.short
        elseif it.t == "frame" then
            local h = it.h
            local first = math.max(it.hoff, 0)
            local stop = it.hoff + FRAME_HEAD + h.len
            local ft
            if it.hoff >= 0 then
                ft = frame_item(root, tvb, it.hoff, h, FRAME_HEAD + h.len)
            else
                ft = root:add(F.frame, tvb(first, stop - first))
                ft:set_text(string.format("Frame, type %d, %d bytes, header in frame %s", h.type, h.len,
                    tostring(it.header_frame)))
                ft:add(F.magic, h.magic):set_generated()
                ft:add(F.type, h.type):set_generated()
                ft:add(F.len, h.len):set_generated()
                if it.header_frame then ft:add(F.header_in, it.header_frame):set_generated() end
            end
            if h.len > 0 then
                if it.raw then
                    ft:add(F.data, ByteArray.new(it.raw, true):tvb("Frame message")())
                else
                    ft:add(F.data, tvb(it.hoff + FRAME_HEAD, h.len))
                end
            end
            texts[#texts + 1] = string.format("frame type=%d len=%d", h.type, h.len)
        elseif it.t == "header" then
            local ft = frame_item(root, tvb, it.hoff, it.h, tvb:len() - it.hoff)
            ft:set_text(string.format("Frame header, type %d, %d bytes to follow", it.h.type, it.h.len))
            if rec.message_in then ft:add(F.message_in, rec.message_in):set_generated() end
            texts[#texts + 1] = string.format("frame header type=%d len=%d", it.h.type, it.h.len)
        elseif tvb:len() > it.off then
            local item = root:add(F.data, tvb(it.off))
            item:set_text(string.format("Part of a frame%s, held for later datagrams",
                it.header_frame and (" whose header is in frame " .. it.header_frame) or ""))
            texts[#texts + 1] = "part of a frame"
        end
    end
    if #texts == 0 then return "empty datagram" end
    return table.concat(texts, ", ")
end

-- The packet multicast receiver takes a datagram only when its length is its header plus
-- the header's data length, and at most 2984 data bytes.
local function packet_datagram(group, tvb, pinfo, root, rec)
    local len = tvb:len()
    if len < PACK_HEAD then
        if len > 0 then root:add(F.data, tvb()):set_text(string.format("Datagram of %d bytes", len)) end
        root:add_proto_expert_info(E.datagram_length, string.format("Datagram of %d bytes is shorter than "
            .. "a packet header: the receiver drops it", len))
        return "short datagram"
    end
    local h = read_packet_head(tvb, 0)
    local pt = packet_item(root, tvb, 0, h)
    if h.len + PACK_HEAD ~= len then
        pt:add_proto_expert_info(E.datagram_length, string.format("Datagram of %d bytes does not match its "
            .. "header (16 + %d data bytes): the receiver drops it", len, h.len))
        return packet_info(h) .. " [dropped]"
    end
    if h.len > PACK_MAX_DATA then
        pt:add_proto_expert_info(E.data_too_long, string.format("Packet of %d data bytes, more than 2984: "
            .. "the receiver drops the datagram", h.len))
        return packet_info(h) .. " [dropped]"
    end
    -- The multicast receiver tests the counters of split packets only.
    if h.split ~= 0 and (h.index > h.count or h.index == 0) then
        local expert_field = h.index > h.count and E.index_above_count or E.index_zero
        pt:add_proto_expert_info(expert_field, string.format("Packet %d of %d is outside the packet "
            .. "limits: the receiver drops the datagram", h.index, h.count))
        return packet_info(h) .. " [dropped]"
    end
    if h.len > 0 then pt:add(F.data, tvb(PACK_HEAD, h.len)) end
    local text = packet_info(h)
    if h.split ~= 0 then
        if not pinfo.visited and group then
            rec.split = collect(group, h, pinfo.number, tvb:raw(PACK_HEAD, h.len), true)
        end
        if rec.split then text = text .. show_split(pinfo, pt, tvb(), rec.split, h, pinfo.visited) end
    elseif single_too_long(pt, h) then
        text = text .. " [dropped]"
    end
    return text
end

local function dissect_datagram(fmtname, tvb, pinfo, tree)
    local rec = S.datagrams[pinfo.number]
    local group
    if not pinfo.visited or not rec then
        group = group_of(pinfo, fmtname)
        if fmtname == "framed" then
            rec = framed_datagram(group, tvb, pinfo.number)
            for _, it in ipairs(rec.items) do
                if it.t == "frame" and it.header_frame and S.datagrams[it.header_frame] then
                    S.datagrams[it.header_frame].message_in = pinfo.number
                end
            end
        else
            rec = {}
        end
        rec.fmt = fmtname
        S.datagrams[pinfo.number] = rec
    end
    local root = root_item(tree, tvb, rec.fmt)
    local text
    if rec.fmt == "framed" then
        text = show_framed_datagram(tvb, pinfo, root, rec)
    else
        text = packet_datagram(group, tvb, pinfo, root, rec)
    end
    info(pinfo, text)
    return tvb:len()
end

---------------------------------------------------------------------------------------------
-- Entry points

local function is_tcp(pinfo) return pinfo.port_type == 2 end

function framed_proto.dissector(tvb, pinfo, tree)
    if is_tcp(pinfo) then return dissect_stream("framed", tvb, pinfo, tree) end
    return dissect_datagram("framed", tvb, pinfo, tree)
end

function packet_proto.dissector(tvb, pinfo, tree)
    if is_tcp(pinfo) then return dissect_stream("packet", tvb, pinfo, tree) end
    return dissect_datagram("packet", tvb, pinfo, tree)
end

-- A header that the library's senders write: whole PDUs from the start of the buffer, the
-- last one perhaps cut off by the end of the segment.
local function plausible_frames(tvb, whole)
    local len, o, n = tvb:len(), 0, 0
    while len - o >= FRAME_HEAD do
        local h = read_frame_head(tvb, o)
        if h.magic ~= FRAME_MAGIC or h.len > proto.prefs.max_frame then return false end
        n = n + 1
        o = o + FRAME_HEAD + h.len
        if o > len then return not whole end
    end
    if o == len then return n > 0 end
    return false
end

local function plausible_packet_head(h, tag)
    if h.tag ~= tag or h.len > PACK_MAX_DATA then return false end
    if h.split == 0 then return h.count == 1 and h.index == 1 end
    if h.split ~= 1 or h.index < 1 or h.index > h.count then return false end
    return h.index == h.count or h.len == PACK_MAX_DATA
end

local function plausible_packets(tvb)
    local len, o, n = tvb:len(), 0, 0
    while len - o >= PACK_HEAD do
        local h = read_packet_head(tvb, o)
        if not plausible_packet_head(h, PACKTYPE_TCP) then return false end
        n = n + 1
        o = o + PACK_HEAD + h.len
        if o > len then return true end
    end
    return o == len and n > 0
end

local function heur_tcp(tvb, pinfo, tree)
    local stream = tcp_stream_key(pinfo)
    local fmtname
    if pinfo.visited then
        local call = S.calls[call_key(pinfo, tvb)]
        fmtname = call and S.streams[stream]
        if not fmtname then return false end
    else
        fmtname = S.streams[stream]
        if not fmtname then
            if plausible_frames(tvb, false) then
                fmtname = "framed"
            elseif plausible_packets(tvb) then
                fmtname = "packet"
            else
                return false
            end
            S.streams[stream] = fmtname
        end
    end
    dissect_stream(fmtname, tvb, pinfo, tree)
    return true
end

local function is_multicast(addr)
    local first = tonumber(tostring(addr):match("^(%d+)%."))
    return first ~= nil and first >= 224 and first <= 239
end

local function heur_udp(tvb, pinfo, tree)
    local fmtname
    if pinfo.visited then
        local rec = S.datagrams[pinfo.number]
        if not rec then return false end
        fmtname = rec.fmt
    else
        if not is_multicast(pinfo.dst) then return false end
        local group = S.groups[tostring(pinfo.dst) .. ":" .. pinfo.dst_port]
        if group then
            fmtname = group.fmt
        elseif plausible_frames(tvb, false) and tvb:len() <= DATAGRAM_MAX then
            -- Whole frames, or a header alone whose message fits the next datagram.
            local h = read_frame_head(tvb, 0)
            if not (tvb:len() == FRAME_HEAD + h.len or (tvb:len() == FRAME_HEAD and h.len <= DATAGRAM_MAX)
                    or plausible_frames(tvb, true)) then
                return false
            end
            fmtname = "framed"
        elseif tvb:len() >= PACK_HEAD and tvb:len() == PACK_HEAD + u32(tvb, 8)
                and plausible_packet_head(read_packet_head(tvb, 0), PACKTYPE_UDP) then
            fmtname = "packet"
        else
            return false
        end
    end
    dissect_datagram(fmtname, tvb, pinfo, tree)
    return true
end

proto:register_heuristic("tcp", heur_tcp)
proto:register_heuristic("udp", heur_udp)

local tcp_table = DissectorTable.get("tcp.port")
local udp_table = DissectorTable.get("udp.port")
tcp_table:add_for_decode_as(framed_proto)
tcp_table:add_for_decode_as(packet_proto)
udp_table:add_for_decode_as(framed_proto)
udp_table:add_for_decode_as(packet_proto)

local registered = {}
local function register_ports(name, tbl, handle, ports)
    if registered[name] and registered[name] ~= "" then tbl:remove(registered[name], handle) end
    if ports and ports ~= "" then tbl:add(ports, handle) end
    registered[name] = ports
end

function proto.prefs_changed()
    register_ports("tcp_framed", tcp_table, framed_proto, proto.prefs.tcp_framed_ports)
    register_ports("tcp_packet", tcp_table, packet_proto, proto.prefs.tcp_packet_ports)
    register_ports("udp_framed", udp_table, framed_proto, proto.prefs.udp_framed_ports)
    register_ports("udp_packet", udp_table, packet_proto, proto.prefs.udp_packet_ports)
end
