// metricsagent plays the sibling metrics agent on its Unix-domain socket, for
// tests and demos of the agent's metrics-agent connection. It uses only Go's
// standard library: encoding/gob is the codec of that link.
//
// Usage:
//
//	metricsagent -socket PATH [-on-accept CMD]... [-stdin=false]
//	    Listen on PATH (an old socket file there is removed first) and serve
//	    until "quit" or the end of standard input (with -stdin=false: until
//	    killed). Each -on-accept command (see Commands) runs on every new
//	    connection as soon as it is accepted.
//	metricsagent -fixture querysample|metricagentdata
//	    Write to standard output the stream a fresh gob Encoder produces for
//	    one fixed record (type definitions and value), then exit.
//
// While listening it accepts one connection at a time (a new one replaces the
// old). Each connection gets a fresh gob Decoder for the QuerySamples it
// receives and a fresh gob Encoder for the MetricAgentData it sends. It
// prints one JSON object per line on standard output:
//
//	{"event":"listening","path":P}
//	{"event":"accepted","conn":N,"uid":U}       U: the agent's user id
//	{"event":"sample","conn":N,"sample":{...}}  the decoded QuerySample; bytes
//	                                            as hex (TextHex, InternalHex),
//	                                            PlanType is Plan's Go type
//	{"event":"decode-error","conn":N,"error":E}
//	{"event":"closed","conn":N}
//	{"event":"ok","cmd":C} / {"event":"error","cmd":C,"error":E}
//
// Commands, one per line on standard input, act on the current connection:
//
//	send TYPE NAME VALUE   encode MetricAgentData{TYPE, NAME, VALUE}; VALUE is
//	                       the rest of the line and may be empty
//	raw HEX                write these bytes as they stand
//	close                  close the current connection
//	quit                   remove the socket and exit
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync"
	"syscall"

	"metricsagent/agentipc"
	"metricsagent/apiclient"
)

type sampleView struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	TextHex         string
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	PlanType        string
	FailedRules     []apiclient.RuleResult
	ExplainError    *apiclient.ExplainError
	ConnectionId    string
	InternalHex     map[string]string
	TextEmptyReason string
}

func view(s *apiclient.QuerySample) sampleView {
	v := sampleView{
		Query: s.Query, Database: s.Database, User: s.User, Origin: s.Origin,
		ApplicationName: s.ApplicationName, Host: s.Host, Ts: uint32(s.Ts), Latency: s.Latency,
		TextHex: hex.EncodeToString(s.Text), Truncated: s.Truncated, SampleError: s.SampleError,
		SampleWarnings: s.SampleWarnings, Plan: s.Plan, FailedRules: s.FailedRules,
		ExplainError: s.ExplainError, ConnectionId: s.ConnectionId, TextEmptyReason: s.TextEmptyReason,
	}
	if s.Plan != nil {
		v.PlanType = fmt.Sprintf("%T", s.Plan)
	}
	if s.Internal != nil {
		v.InternalHex = map[string]string{}
		for k, b := range s.Internal {
			v.InternalHex[k] = hex.EncodeToString(b)
		}
	}
	return v
}

var outMu sync.Mutex

func emit(fields map[string]interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	b, err := json.Marshal(fields)
	if err != nil {
		b, _ = json.Marshal(map[string]interface{}{"event": "error", "error": err.Error()})
	}
	os.Stdout.Write(append(b, '\n'))
}

type server struct {
	mu   sync.Mutex
	conn net.Conn
	enc  *gob.Encoder
	n    int
}

func peerUID(c net.Conn) int {
	uc, ok := c.(*net.UnixConn)
	if !ok {
		return -1
	}
	raw, err := uc.SyscallConn()
	if err != nil {
		return -1
	}
	uid := -1
	raw.Control(func(fd uintptr) {
		if cred, err := syscall.GetsockoptUcred(int(fd), syscall.SOL_SOCKET, syscall.SO_PEERCRED); err == nil {
			uid = int(cred.Uid)
		}
	})
	return uid
}

type multiFlag []string

func (m *multiFlag) String() string     { return strings.Join(*m, "; ") }
func (m *multiFlag) Set(v string) error { *m = append(*m, v); return nil }

var onAccept multiFlag

func (s *server) serve(c net.Conn) {
	s.mu.Lock()
	if s.conn != nil {
		s.conn.Close()
	}
	s.n++
	n := s.n
	s.conn, s.enc = c, gob.NewEncoder(c)
	s.mu.Unlock()
	emit(map[string]interface{}{"event": "accepted", "conn": n, "uid": peerUID(c)})
	for _, cmd := range onAccept {
		report(cmd, s.command(cmd))
	}
	dec := gob.NewDecoder(c)
	for {
		var qs apiclient.QuerySample
		if err := dec.Decode(&qs); err != nil {
			if err.Error() != "EOF" && !strings.Contains(err.Error(), "use of closed network connection") {
				emit(map[string]interface{}{"event": "decode-error", "conn": n, "error": err.Error()})
			}
			break
		}
		emit(map[string]interface{}{"event": "sample", "conn": n, "sample": view(&qs)})
	}
	c.Close()
	s.mu.Lock()
	if s.conn == c {
		s.conn, s.enc = nil, nil
	}
	s.mu.Unlock()
	emit(map[string]interface{}{"event": "closed", "conn": n})
}

func (s *server) command(line string) error {
	verb, rest, _ := strings.Cut(line, " ")
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.conn == nil {
		return fmt.Errorf("no connection")
	}
	switch verb {
	case "send":
		parts := strings.SplitN(rest, " ", 3)
		if len(parts) < 2 {
			return fmt.Errorf("usage: send TYPE NAME VALUE")
		}
		t, err := strconv.ParseUint(parts[0], 10, 8)
		if err != nil {
			return err
		}
		m := agentipc.MetricAgentData{Type: agentipc.MetricAgentDataType(t), Name: parts[1]}
		if len(parts) == 3 {
			m.Value = parts[2]
		}
		return s.enc.Encode(&m)
	case "raw":
		b, err := hex.DecodeString(strings.ReplaceAll(rest, " ", ""))
		if err != nil {
			return err
		}
		_, err = s.conn.Write(b)
		return err
	case "close":
		return s.conn.Close()
	}
	return fmt.Errorf("unknown command %q", verb)
}

func report(cmd string, err error) {
	if err != nil {
		emit(map[string]interface{}{"event": "error", "cmd": cmd, "error": err.Error()})
	} else {
		emit(map[string]interface{}{"event": "ok", "cmd": cmd})
	}
}

func fixtureSample() *apiclient.QuerySample {
	return &apiclient.QuerySample{
		Query: 0xfedcba9876543210, Database: "shop", User: "app", Origin: "10.0.0.7",
		ApplicationName: "orders", Host: 42, Ts: 1700000000, Latency: 0.25,
		Text: []byte("{\"find\":\"orders\"}"), Truncated: true, SampleError: "E11000",
		SampleWarnings: 3, Plan: "COLLSCAN",
		FailedRules:  []apiclient.RuleResult{{Id: "r1", Message: "no index"}, {Id: "r2"}},
		ExplainError: &apiclient.ExplainError{Code: -2, CodeStr: "BadValue", Message: "bad"},
		ConnectionId: "c-1", Internal: map[string][]byte{"cmd": {0x05, 0x00, 0xff}},
		TextEmptyReason: "",
	}
}

func fixture(kind string) error {
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	switch kind {
	case "querysample":
		if err := enc.Encode(fixtureSample()); err != nil {
			return err
		}
	case "metricagentdata":
		if err := enc.Encode(&agentipc.MetricAgentData{Type: 1, Name: "slowOpThresholdMs", Value: "250"}); err != nil {
			return err
		}
	default:
		return fmt.Errorf("unknown fixture %q", kind)
	}
	_, err := os.Stdout.Write(buf.Bytes())
	return err
}

func main() {
	socket := flag.String("socket", "", "listen on this Unix-domain socket path")
	fix := flag.String("fixture", "", "write the reference encoding of querysample or metricagentdata")
	flag.Var(&onAccept, "on-accept", "a command run on every accepted connection (repeatable)")
	useStdin := flag.Bool("stdin", true, "read commands from standard input; its end stops the peer")
	flag.Parse()
	if *fix != "" {
		if err := fixture(*fix); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		return
	}
	if *socket == "" {
		flag.Usage()
		os.Exit(2)
	}
	os.Remove(*socket)
	ln, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	emit(map[string]interface{}{"event": "listening", "path": *socket})
	s := &server{}
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go s.serve(c)
		}
	}()
	if !*useStdin {
		sig := make(chan os.Signal, 1)
		signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
		<-sig
		ln.Close()
		os.Remove(*socket)
		return
	}
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		line := strings.TrimRight(in.Text(), "\r")
		if line == "" {
			continue
		}
		if line == "quit" {
			break
		}
		report(line, s.command(line))
	}
	ln.Close()
	os.Remove(*socket)
}
