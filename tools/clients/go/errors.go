// Reads the error object of every answer in LINES into the RpcError type generated from the
// protocol document, refusing members it does not know, then a table of error objects, each right
// or wrong in one way, that the type must take or refuse. LINES is what `tools/protocol.py lines`
// writes: the method answered, a tab, where the line was, a tab, the line as the helper sent it.
// tools/clients.sh builds it beside the generated Go and runs it.
//
//	go run ./errors-check LINES
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"strings"

	client "ivrahelper.invalid/client"
)

// readError reads one error object into the generated type.
func readError(text []byte) error {
	decoder := json.NewDecoder(bytes.NewReader(text))
	decoder.DisallowUnknownFields()
	var rpcError client.RpcError
	return decoder.Decode(&rpcError)
}

const failure = `{"code":-32000,"data":{"errno":2,"op":"read","path":"/h/f"},"message":"read /h/f: No such file or directory (os error 2)"}`

// The generated type takes what the helper writes and refuses a member it does not know or a
// value of the wrong type. It cannot refuse a missing member (each is a pointer) nor any value of
// a member that may be null (the null alternative is an interface{}), so the table has none.
var table = []struct {
	what    string
	text    string
	refused bool
}{
	{"an io failure", failure, false},
	{"an io failure that the system never saw", strings.Replace(failure, `"errno":2`, `"errno":null`, 1), false},
	{"an error without data", `{"code":-32601,"message":"unknown method: nope"}`, false},
	{"a member that the type lacks", strings.Replace(failure, `"code"`, `"retry":true,"code"`, 1), true},
	{"a member of data that the type lacks", strings.Replace(failure, `"op"`, `"fd":3,"op"`, 1), true},
	{"a code as a string", strings.Replace(failure, `-32000`, `"-32000"`, 1), true},
	{"a code with a fraction", strings.Replace(failure, `-32000`, `-32000.5`, 1), true},
	{"a message as a number", `{"code":-32601,"message":7}`, true},
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: errors-check LINES")
		os.Exit(2)
	}
	file, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "errors.go:", err)
		os.Exit(2)
	}
	defer file.Close()
	reader := bufio.NewReader(file)
	typed, failed := 0, 0
	for {
		record, err := reader.ReadString('\n')
		if err == io.EOF && record == "" {
			break
		}
		if err != nil && err != io.EOF {
			fmt.Fprintln(os.Stderr, "errors.go:", err)
			os.Exit(2)
		}
		fields := strings.SplitN(strings.TrimSuffix(record, "\n"), "\t", 3)
		if len(fields) != 3 {
			fmt.Fprintln(os.Stderr, "errors.go: not a record of three fields:", record)
			os.Exit(2)
		}
		var answer struct {
			Error json.RawMessage `json:"error"`
		}
		if err := json.Unmarshal([]byte(fields[2]), &answer); err != nil {
			fmt.Fprintf(os.Stderr, "errors.go: %s: %v\n", fields[1], err)
			os.Exit(2)
		}
		if answer.Error == nil {
			continue
		}
		if err := readError(answer.Error); err != nil {
			failed++
			if failed <= 20 {
				fmt.Fprintf(os.Stderr, "errors.go: %s (%s): %v\n    %s\n", fields[1], fields[0], err, answer.Error)
			}
			continue
		}
		typed++
	}
	wrong := 0
	for _, c := range table {
		err := readError([]byte(c.text))
		if (err != nil) != c.refused {
			wrong++
			fmt.Fprintf(os.Stderr, "errors.go: %s: refused %v, must be %v (%v)\n    %s\n", c.what, err != nil, c.refused, err, c.text)
		}
	}
	fmt.Printf("errors.go: %d error objects typed as the generated RpcError, %d refused; %d of %d of the table fared as they must\n",
		typed, failed, len(table)-wrong, len(table))
	if failed+wrong > 0 {
		os.Exit(1)
	}
}
